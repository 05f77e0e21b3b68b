#pragma once

#include <chrono>
#include <functional>
#include <string>

// How a forked child ended, printable in a failing assertion.
struct ChildExit {
    bool exited = false;
    int code = -1;
    int signal = 0;

    bool succeeded() const { return exited && code == 0; }
    std::string describe() const;
};

// Runs `body` in a forked child of the test process and waits for it, for
// tests that re-point the process's own standard streams: the test runner's
// streams stay as they were. The child's exit code is what `body` returns
// (an escaping exception gives 99); its stdio buffers are flushed first. A
// child still running after `limit` is killed by an alarm.
ChildExit runInForkedChild(const std::function<int()>& body,
                           std::chrono::seconds limit = std::chrono::seconds(60));
