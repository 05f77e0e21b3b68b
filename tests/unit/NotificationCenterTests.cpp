/*
 * Exercises NotificationCenter, which keeps handlers by observer address and notification name and
 * runs the matching ones before the post returns. The observers are plain int variables whose
 * addresses serve as identities; their values are not used. The tests go from calling order and
 * removal to handlers that change the registrations during a post, and end with posts from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NotificationCenter.h"

namespace {

using platform::NotificationCenter;

TEST(NotificationCenter, postRunsTheHandlersOfThatNameInOrderBeforeReturning) {
    NotificationCenter center;
    std::vector<std::string> calls;
    int first = 0;
    int second = 0;
    center.addObserver(&first, "Terminate", [&] { calls.push_back("first"); });
    center.addObserver(&second, "Other", [&] { calls.push_back("other"); });
    center.addObserver(&second, "Terminate", [&] { calls.push_back("second"); });

    center.postNotificationName("Terminate");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

    // A name without observers is allowed and does nothing.
    center.postNotificationName("Nobody");
    EXPECT_EQ(calls.size(), 2u);
}

TEST(NotificationCenter, removeObserverDropsEveryRegistrationOfThatObserverOnly) {
    NotificationCenter center;
    int removed = 0;
    int kept = 0;
    std::vector<std::string> calls;
    center.addObserver(&removed, "A", [&] { calls.push_back("removed A"); });
    center.addObserver(&removed, "B", [&] { calls.push_back("removed B"); });
    center.addObserver(&kept, "A", [&] { calls.push_back("kept A"); });

    center.removeObserver(&removed);
    center.postNotificationName("A");
    center.postNotificationName("B");
    EXPECT_EQ(calls, (std::vector<std::string>{"kept A"}));
}

// The terminate handler removes its own registration and ends the
// application from inside the post; a lock held across handlers would
// deadlock there, and a handler removed mid-post must not run afterwards.
TEST(NotificationCenter, handlerMayRemoveObserversAndPostAgainFromInsideAPost) {
    NotificationCenter center;
    int self = 0;
    int later = 0;
    std::vector<std::string> calls;
    center.addObserver(&self, "Terminate", [&] {
        calls.push_back("self");
        center.removeObserver(&self);
        center.removeObserver(&later);
        // Registers the observer afresh while its old handler is still running; the nested post
        // must reach the new handler at once.
        center.addObserver(&self, "Done", [&] { calls.push_back("done"); });
        center.postNotificationName("Done");
    });
    center.addObserver(&later, "Terminate", [&] { calls.push_back("later"); });

    center.postNotificationName("Terminate");
    // Finds neither handler any more, so the calls stay at two.
    center.postNotificationName("Terminate");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "done"}));
}

TEST(NotificationCenter, postsFromManyThreadsWhileObserversComeAndGo) {
    NotificationCenter center;
    std::atomic<int> stayingCalls{0};
    int staying = 0;
    // Registered before the threads start and not removed while they run, so no post may miss it:
    // 4 threads times 2000 posts gives exactly 8000 calls.
    center.addObserver(&staying, "Tick", [&] { ++stayingCalls; });

    constexpr int kPostsPerThread = 2000;
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            for (int n = 0; n < kPostsPerThread; ++n) {
                center.postNotificationName("Tick");
            }
        });
    }
    std::thread churn([&] {
        int transient = 0;
        for (int n = 0; n < kPostsPerThread; ++n) {
            // Changes the registrations while the posters are using them; the handler itself
            // touches nothing.
            center.addObserver(&transient, "Tick", [] {});
            center.removeObserver(&transient);
        }
    });
    for (auto& poster : posters) {
        poster.join();
    }
    churn.join();
    EXPECT_EQ(stayingCalls, 4 * kPostsPerThread);
}

}  // namespace
