/*
 * Exercises timers and posted calls that run on GLib's main context. Nothing fires by itself here:
 * the test thread has to run the context with runMainContextUntil, which goes on until its
 * condition holds or the time is up and reports whether it held. A condition that is constantly
 * false just lets a fixed time pass, which is how the tests show that something does not happen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "MainContext.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RepeatingTimer, firesEveryIntervalFromOneIntervalAfterCreation) {
    std::vector<Clock::time_point> ticks;
    const Clock::time_point created = Clock::now();
    platform::RepeatingTimer timer(30ms, [&] { ticks.push_back(Clock::now()); });
    EXPECT_EQ(timer.interval(), 30ms);

    ASSERT_TRUE(platform::runMainContextUntil([&] { return ticks.size() >= 4; }, 2s));
    // GLib re-arms a timer from the time its loop iteration began, so the gap
    // between two callbacks can be shorter than the interval when one of them
    // started late; the n-th tick never comes before n intervals have passed.
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // Tick 0 is due after 30 ms and tick 1 after 60 ms; one millisecond is allowed for
        // rounding.
        EXPECT_GE(ticks[i] - created, 30ms * static_cast<int>(i + 1) - 1ms) << "tick " << i;
    }
}

TEST(RepeatingTimer, neverFiresAfterDestruction) {
    int fired = 0;
    auto timer = std::make_unique<platform::RepeatingTimer>(10ms, [&] { ++fired; });
    ASSERT_TRUE(platform::runMainContextUntil([&] { return fired == 1; }, 2s));
    timer.reset();
    // 60 ms would leave room for several more ticks of 10 ms.
    platform::runMainContextUntil([] { return false; }, 60ms);
    EXPECT_EQ(fired, 1);
}

TEST(RepeatingTimer, mayDestroyItselfFromItsCallback) {
    int fired = 0;
    std::unique_ptr<platform::RepeatingTimer> timer;
    // The callback destroys the timer that is calling it, so the timer must cope with its own end
    // before the callback returns.
    timer = std::make_unique<platform::RepeatingTimer>(10ms, [&] {
        ++fired;
        timer.reset();
    });
    platform::runMainContextUntil([] { return false; }, 80ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(timer, nullptr);
}

TEST(RepeatingTimer, destructionFromAnotherThreadWaitsForARunningCallback) {
    std::atomic<bool> inCallback{false};
    std::atomic<bool> callbackDone{false};
    std::atomic<bool> destroyed{false};
    auto timer = std::make_unique<platform::RepeatingTimer>(5ms, [&] {
        // With an interval of 5 ms the timer may tick again before the other thread destroys it;
        // such a tick must not repeat the sleep.
        if (callbackDone) {
            return;
        }
        inCallback = true;
        std::this_thread::sleep_for(50ms);
        callbackDone = true;
    });
    std::thread destroyer([&] {
        while (!inCallback) {
            std::this_thread::sleep_for(1ms);
        }
        timer.reset();
        destroyed = true;
        // The callback had finished before the destruction returned.
        EXPECT_TRUE(callbackDone);
    });
    platform::runMainContextUntil([&] { return destroyed.load(); }, 2s);
    destroyer.join();
    EXPECT_TRUE(destroyed);
}

TEST(MainContextTimer, firesOnceUnlessCancelledAndARestartReplacesThePendingCall) {
    platform::MainContextTimer timer;
    std::vector<int> fired;
    timer.start(5ms, [&] { fired.push_back(1); });
    // The context has not run since the first start, so call 1 is still pending and has to be
    // dropped: only 2 is recorded.
    timer.start(10ms, [&] { fired.push_back(2); });
    ASSERT_TRUE(platform::runMainContextUntil([&] { return !fired.empty(); }, 2s));
    platform::runMainContextUntil([] { return false; }, 40ms);
    EXPECT_EQ(fired, std::vector<int>{2});

    timer.start(5ms, [&] { fired.push_back(3); });
    timer.cancel();
    platform::runMainContextUntil([] { return false; }, 40ms);
    EXPECT_EQ(fired, std::vector<int>{2});
}

TEST(MainContextTimer, mayRestartOrDestroyItselfFromItsCallback) {
    auto timer = std::make_unique<platform::MainContextTimer>();
    int fired = 0;
    timer->start(5ms, [&] {
        ++fired;
        // Starts the timer again while its own callback is running, and the second callback then
        // destroys it.
        timer->start(5ms, [&] {
            ++fired;
            timer.reset();
        });
    });
    ASSERT_TRUE(platform::runMainContextUntil([&] { return timer == nullptr; }, 2s));
    EXPECT_EQ(fired, 2);

    int destroyedWhilePending = 0;
    {
        platform::MainContextTimer pending;
        pending.start(5ms, [&] { ++destroyedWhilePending; });
    }
    platform::runMainContextUntil([] { return false; }, 40ms);
    EXPECT_EQ(destroyedWhilePending, 0);
}

TEST(PostToMainThread, runsLaterOnTheThreadThatRunsTheMainContext) {
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    std::thread poster([&] {
        platform::postToMainThread([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    });
    // Makes sure the call has been posted; otherwise the next check could pass merely because the
    // poster had not got that far.
    poster.join();
    EXPECT_FALSE(ran) << "ran before the main context did";
    ASSERT_TRUE(platform::runMainContextUntil([&] { return ran.load(); }, 2s));
    EXPECT_EQ(ranOn, mainThread);

    bool ranInline = false;
    platform::postToMainThread([&] { ranInline = true; });
    // Posting from the main thread is queued as well, so a caller can finish its own work before
    // the posted call runs.
    EXPECT_FALSE(ranInline) << "posting from the main thread itself must not run at once";
    EXPECT_TRUE(platform::runMainContextUntil([&] { return ranInline; }, 2s));
}

}  // namespace
