/*
 * Forks, runs the body in the child and turns the status from waitpid into a ChildExit, whose
 * defaults stand for a child that never ran or could not be waited for.
 */
#include "ForkedChild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::string ChildExit::describe() const {
    if (exited) {
        return "exited with code " + std::to_string(code);
    }
    if (signal != 0) {
        return std::string("killed by signal ") + strsignal(signal);
    }
    return "could not be started";
}

ChildExit runInForkedChild(const std::function<int()>& body, std::chrono::seconds limit) {
    // Output still buffered in the parent would otherwise be written twice,
    // once by each process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return {};
    }
    if (child == 0) {
        // SIGALRM ends the child by default, so a hung body reaches the parent as a signal; a
        // limit of 0 sets no alarm.
        alarm(static_cast<unsigned>(limit.count()));
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors copied from the parent, and stdio
        // flushing with them, hence the flush by hand.
        _exit(code);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return {};
        }
    }
    ChildExit result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}
