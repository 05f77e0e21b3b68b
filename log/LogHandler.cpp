#include "LogHandler.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "FileManager.h"
#include "Log.h"
#include "Paths.h"

namespace {

constexpr const char* kLogFileName = "ruvoPellar.log";

std::filesystem::path archivePath(const std::filesystem::path& folder, std::int32_t number) {
    return folder / platform::format("ruvoPellar%d.log", {number});
}

}  // namespace

void LogHandler::createRuvoPellarLogFolder() {
    try {
        const std::string folder =
            (platform::Paths::libraryFolder() / "Logs/RuvoTessro/RuvoPellar/").string();
        setRuvoPellarLogFolder(folder);
        if (auto made = files_.createDirectoryAtPath(folder, true); !made) {
            RUVO_LOG("%s Failed to Create Ruvo Pellar Log Folder... %@", made.error().text());
        } else {
            RUVO_LOG("%s Ruvo Pellar Log Folder Created...");
        }
        loggingFile(loggingTimer());
        startLoggingTimer();
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void LogHandler::startLoggingTimer() {
    // A tenth of a second: the single-precision 0.1 widened to double is
    // 100.0000015 ms, which GLib's millisecond timers cannot tell from 100.
    setLoggingTimer(std::make_unique<platform::RepeatingTimer>(
        std::chrono::milliseconds(100), [this] { loggingFile(loggingTimer()); }));
}

void LogHandler::loggingFile(platform::RepeatingTimer* /*timer*/) {
    try {
        const std::optional<std::string> folder = ruvoPellarLogFolder();
        if (!folder) {
            return;
        }
        const std::string currentFile = (std::filesystem::path(*folder) / kLogFileName).string();
        // No line goes into a stream while it is reopened. When the streams
        // still write to the file at the path, flushing them has the whole
        // effect of reopening them, without ten opens a second.
        platform::Log::withStreamsLocked(
            [&] { platform::Log::followStandardStreams(currentFile); });
        const std::uintmax_t size = files_.fileSizeAtPath(currentFile).value_or(0);
        if (size > kMaxLogFileSize) {
            rotate(*folder, currentFile);
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

// Writers go on while the archives shift: only the last step, which moves
// the current file's content into archive 0, holds them, and only for the
// lines they wrote while the bulk was being copied.
void LogHandler::rotate(const std::string& folder, const std::string& currentFile) {
    platform::FileManager& files = files_;
    const std::filesystem::path base(folder);
    const std::int32_t count = std::clamp(logFileNameCount(), 0, kMaxArchiveNumber);
    // Archive i takes what archive i - 1 held. Renaming leaves the files as
    // copying would, without reading them: once the shift is done, the
    // source of every step has been overwritten by the step after it.
    for (std::int32_t i = count; i >= 0; --i) {
        const std::filesystem::path destination = archivePath(base, i);
        if (files.fileExistsAtPath(destination)) {
            files.removeItemAtPath(destination).ignore();
        }
        if (i > 0) {
            files.moveItemAtPath(archivePath(base, i - 1), destination).ignore();
        }
    }
    // A copy, not a move, of the current file: the streams stay attached to
    // it, and so does every program that inherited them.
    platform::Log::archiveLogFile(currentFile, archivePath(base, 0));
    setLogFileNameCount(std::min(count + 1, kMaxArchiveNumber));
}

platform::RepeatingTimer* LogHandler::loggingTimer() const {
    std::lock_guard lock(loggingTimerMutex_);
    return loggingTimer_.get();
}

void LogHandler::setLoggingTimer(std::unique_ptr<platform::RepeatingTimer> timer) {
    {
        std::lock_guard lock(loggingTimerMutex_);
        std::swap(loggingTimer_, timer);
    }
    // The earlier timer goes outside the lock: its destruction waits for a
    // tick that is running, and that tick reads the field.
}
