/*
 * Puts the process-wide session store under concurrent and sequential use: threads race to make
 * the first call, text fields are set and cleared, and writers race readers over one long string.
 * All three tests reach the same object through getInstance, so a value set in one is still there
 * for a later one in the same process. The check that sessionDigest starts out absent therefore
 * relies on nothing having set it earlier.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "FileManager.h"
#include "SessionDetails.h"

TEST(SessionDetails, firstCallersOnManyThreadsShareOneStoreWithTheSharedFileManager) {
    constexpr int kThreads = 8;
    std::vector<SessionDetails*> seen(kThreads);
    // Holds every thread until all eight have arrived, so that their calls to getInstance overlap.
    // Without it the first thread could finish before the last one exists.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed, and the joins below make the writes visible here.
            seen[i] = &SessionDetails::getInstance();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* store : seen) {
        EXPECT_EQ(store, seen.front());
    }
    EXPECT_EQ(seen.front()->defaultRuvoDirectoryManager(),
              &platform::FileManager::defaultManager());
}

TEST(SessionDetails, textFieldsTellAbsentFromEmpty) {
    auto& session = SessionDetails::getInstance();
    EXPECT_EQ(session.sessionDigest(), std::nullopt);
    session.setSessionDigest("");
    EXPECT_EQ(session.sessionDigest(), std::optional<std::string>(""));
    session.setSessionDigest(std::nullopt);
    EXPECT_EQ(session.sessionDigest(), std::nullopt);
    EXPECT_FALSE(session.isCdnAvailable());
}

TEST(SessionDetails, concurrentWritersAndReadersSeeOnlyWholeValues) {
    auto& session = SessionDetails::getInstance();
    const std::string a(4096, 'a');
    const std::string b(4096, 'b');
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                session.setWebServerName(w == 0 ? a : b);
                session.setIsAppReplaceFlag(i % 2 == 0);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const auto value = session.webServerName();
                // An absent value is no tear: a reader may run before the first write.
                if (value && *value != a && *value != b) {
                    torn = true;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn);
}
