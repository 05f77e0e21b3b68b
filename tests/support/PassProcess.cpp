/*
 * Starts a program, kills or awaits it, and watches a folder so that a test can act when a file
 * appears. PassProcess holds the child's pid until waitpid has collected it; after that kill() and
 * waitForExit() do nothing. FolderWatch turns inotify events into names in nextChange(), and
 * waitFor() and killWhenMade() loop over it against one deadline, the latter calling
 * PassProcess::kill(). Events queue up from the constructor on, so a change made between two calls
 * is still seen.
 */
#include "PassProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PassProcess::PassProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> args;
    for (const auto& argument : argv) {
        args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    // The pointers are taken once `environment` is complete, since a growing vector may move its
    // strings.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // argv.front() is used as a path, without a PATH search, so argv must not be empty.
    if (posix_spawn(&pid_, argv.front().c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) {
        pid_ = -1;
    }
}

PassProcess::~PassProcess() {
    kill();
}

void PassProcess::kill() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled
    // again.
    if (pid_ <= 0 || reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

std::optional<int> PassProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_) {
        return std::nullopt;
    }
    // The process's descriptor becomes readable when it ends.
    const int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (processFd >= 0) {
        pollfd ended{processFd, POLLIN, 0};
        const int ready = poll(&ended, 1, static_cast<int>(timeout.count()));
        close(processFd);
        if (ready <= 0) {
            return std::nullopt;
        }
    }
    int status = 0;
    if (waitpid(pid_, &status, processFd >= 0 ? 0 : WNOHANG) != pid_) {
        return std::nullopt;
    }
    // Set for a death by signal too: the caller gets nullopt, but the pid is gone all the same.
    reaped_ = true;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
    const int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (processFd < 0) {
        // ESRCH means there is no such process, so it has already ended; other errors count as not
        // ended.
        return errno == ESRCH;
    }
    pollfd ended{processFd, POLLIN, 0};
    const int ready = poll(&ended, 1, static_cast<int>(timeout.count()));
    close(processFd);
    return ready > 0;
}

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
    std::error_code error;
    // Just the parents are made here, with default permissions; the folder itself gets 0700 from
    // mkdir. An existing folder keeps its mode.
    std::filesystem::create_directories(folder.parent_path(), error);
    ::mkdir(folder.c_str(), 0700);
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 ||
        inotify_add_watch(fd_, folder.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE) < 0) {
        throw std::runtime_error("cannot watch " + folder.string() + ": " + std::strerror(errno));
    }
}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<std::string> FolderWatch::nextChange(Clock::time_point deadline) {
    std::vector<std::string> names;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return names;
    }
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) {
        return names;
    }
    alignas(inotify_event) char buffer[64 * 1024];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // `len` includes the padding after the name, so the name is read up to its NUL while the
        // step uses `len`: with a len of 16 the next event starts 16 + 16 = 32 bytes on.
        names.emplace_back(event->len > 0 ? event->name : "");
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    // An empty list means a time-out to the callers, so a wake-up that brought no event returns
    // one empty name instead.
    if (names.empty()) {
        names.emplace_back();
    }
    return names;
}

bool FolderWatch::waitFor(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (nextChange(deadline).empty()) {
            // The condition may have come true since the last check without an event in this
            // folder.
            return condition();
        }
    }
    return true;
}

bool FolderWatch::killWhenMade(PassProcess& process, const std::string& fragment,
                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto names = nextChange(deadline);
        if (names.empty()) {
            return false;
        }
        for (const auto& name : names) {
            if (name.find(fragment) != std::string::npos) {
                process.kill();
                return true;
            }
        }
    }
}
