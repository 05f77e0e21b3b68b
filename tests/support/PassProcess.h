#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A program started for a test with this process's environment plus
// `extraEnvironment` ("NAME=VALUE"), to be killed at a point the test
// chooses. Killed (SIGKILL) and reaped when the object goes.
class PassProcess {
public:
    PassProcess(const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnvironment = {});
    ~PassProcess();
    PassProcess(const PassProcess&) = delete;
    PassProcess& operator=(const PassProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // kill -9, then waits for the end.
    void kill();
    // The exit status once it ended by itself within `timeout`; absent when
    // it still runs or ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Waits until the process `pid` (any process, not only a child) has ended,
// or `timeout` passes; whether it ended.
bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout);

// Changes in one folder (entries made, written, renamed in), watched with
// inotify from the object's making: start the watch before what it waits for.
class FolderWatch {
public:
    // Creates the folder (0700) where missing.
    explicit FolderWatch(const std::filesystem::path& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Waits until `condition` holds, checking it at the start and at every
    // change, or `timeout` passes; whether it held.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
    // Kills `process` at the first entry made whose name contains
    // `fragment`; whether that happened within `timeout`.
    bool killWhenMade(PassProcess& process, const std::string& fragment,
                      std::chrono::milliseconds timeout);

private:
    // The names of the entries the next change is about; empty on time-out.
    std::vector<std::string> nextChange(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
};
