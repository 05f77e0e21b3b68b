#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MainContext.h"
#include "SessionDetails.h"

namespace platform {
class FileManager;
}

// Points the process's standard streams at the per-user log file and keeps
// that file below its size limit by rotating it into numbered archives.
class LogHandler {
public:
    // Archives beyond the current file: ruvoPellar0.log (newest) to
    // ruvoPellar10.log (oldest).
    static constexpr std::int32_t kMaxArchiveNumber = 10;
    // The current file is archived once it is larger than this.
    static constexpr std::uintmax_t kMaxLogFileSize = 262144;

    // Checks, measures, moves and removes the log files through `files`; the
    // application hands it the session store's file manager.
    explicit LogHandler(platform::FileManager& files) : files_(files) {}
    ~LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    // Makes the log folder, points the streams at the log file before it
    // returns, and starts the timer that keeps them there. Lines logged
    // before the streams move still go where the process started with them.
    void createRuvoPellarLogFolder();
    // Starts the repeating 0.1-second tick on the calling thread's main
    // context, replacing any earlier timer.
    void startLoggingTimer();
    // One tick: re-points the three standard streams at the log file, and
    // archives and empties the file when it has grown past the limit.
    void loggingFile(platform::RepeatingTimer* timer);

    std::int32_t logFileNameCount() const { return logFileNameCount_.load(); }
    void setLogFileNameCount(std::int32_t count) { logFileNameCount_.store(count); }

    std::optional<std::string> ruvoPellarLogFolder() const { return ruvoPellarLogFolder_.get(); }
    void setRuvoPellarLogFolder(std::optional<std::string> folder) {
        ruvoPellarLogFolder_.set(std::move(folder));
    }

    platform::RepeatingTimer* loggingTimer() const;
    void setLoggingTimer(std::unique_ptr<platform::RepeatingTimer> timer);

private:
    void rotate(const std::string& folder, const std::string& currentFile);

    platform::FileManager& files_;
    std::atomic<std::int32_t> logFileNameCount_{0};
    AtomicText ruvoPellarLogFolder_;
    mutable std::mutex loggingTimerMutex_;
    // Declared last so it goes first: a tick that is running finishes before
    // the fields it reads are destroyed.
    std::unique_ptr<platform::RepeatingTimer> loggingTimer_;
};
