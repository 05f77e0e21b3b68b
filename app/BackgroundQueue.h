#pragma once

#include <functional>

// Work that runs off the main thread at background priority: the launch's
// agent version reading and update check, which nobody waits for.
namespace BackgroundQueue {

// Runs `work` on a new detached thread whose CPU and disk priority are
// lowered (nice 10, lowest best-effort I/O level) and returns at once.
// Threads that `work` starts, such as the HTTP client's request threads,
// inherit that priority, which suits the update check and the staging pass
// it may start. An exception that escapes `work` is logged, not fatal.
void dispatchAsync(std::function<void()> work);

}  // namespace BackgroundQueue
