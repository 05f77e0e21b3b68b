#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// A repeating timer on the GLib main context of the thread that creates it
// (the main context on the main thread). It fires while that context runs,
// nested loops of modal dialogs included, first one interval after creation.
// Destroying the timer removes it: its callback never starts afterwards, and a
// destruction from another thread waits for a callback that is running.
class RepeatingTimer {
public:
    RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> callback);
    ~RepeatingTimer();

    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    std::chrono::milliseconds interval() const { return interval_; }

private:
    struct State;

    std::chrono::milliseconds interval_;
    std::shared_ptr<State> state_;
};

// A timer that fires once. Whoever waits on one takes it by this interface,
// so that a test can drive the time.
class Timer {
public:
    virtual ~Timer() = default;

    // Calls `callback` once, `delay` from now, unless cancelled first. A
    // start while a call is pending replaces it.
    virtual void start(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    virtual void cancel() = 0;
};

// A Timer on the default main context (the main thread), for use on that
// thread. Destroying it cancels it; its callback may destroy or restart it.
class MainContextTimer final : public Timer {
public:
    MainContextTimer() = default;
    ~MainContextTimer() override;

    MainContextTimer(const MainContextTimer&) = delete;
    MainContextTimer& operator=(const MainContextTimer&) = delete;

    void start(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancel() override;

private:
    static int fire(void* data);

    std::function<void()> callback_;
    unsigned int source_ = 0;
};

// Runs `work` later on the thread that runs the default main context (the main
// thread), never on the caller's own stack, whichever thread posts it.
void postToMainThread(std::function<void()> work);

// Runs the calling thread's main context until `done` returns true or the
// time-out passes; true when `done` came true. For tools and tests that have
// no application loop of their own, and for main-thread work that must wait
// while the loop goes on.
bool runMainContextUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace platform
