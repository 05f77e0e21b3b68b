// How a join's end reaches the window: what each failure stands for in the
// customer's terms, and the reports arriving on the main context in order.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "JoinOutcome.h"
#include "MainContext.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpError;

// The error number counts only for the File kind: ENOSPC gives DiskFull there, but DownloadFailed
// under Transport. A File error with any other number, 0 included, falls back to NotWritable.
TEST(JoinOutcome, aFileErrorTellsAFullDiskFromAFolderThatCannotBeWritten) {
    const auto download = [](HttpError::Kind kind, int errorNumber) {
        HttpError error;
        error.kind = kind;
        error.errorNumber = errorNumber;
        return JoinOutcome::failureOfDownload(error);
    };
    EXPECT_EQ(download(HttpError::Kind::File, ENOSPC), JoinFailure::DiskFull);
    EXPECT_EQ(download(HttpError::Kind::File, EDQUOT), JoinFailure::DiskFull);
    EXPECT_EQ(download(HttpError::Kind::File, EROFS), JoinFailure::NotWritable);
    EXPECT_EQ(download(HttpError::Kind::File, 0), JoinFailure::NotWritable);
    // The network's failures, whatever their kind, are a failed download.
    EXPECT_EQ(download(HttpError::Kind::NameNotFound, 0), JoinFailure::DownloadFailed);
    EXPECT_EQ(download(HttpError::Kind::Tls, 0), JoinFailure::DownloadFailed);
    EXPECT_EQ(download(HttpError::Kind::Transport, ENOSPC), JoinFailure::DownloadFailed);

    // An image that cannot be verified and one that cannot be attached are reported as the same
    // failure.
    const auto image = [](ImageError::Kind kind) {
        ImageError error{platform::Error("a step failed")};
        error.kind = kind;
        return JoinOutcome::failureOfImage(error);
    };
    EXPECT_EQ(image(ImageError::Kind::DiskFull), JoinFailure::DiskFull);
    EXPECT_EQ(image(ImageError::Kind::WriteFailed), JoinFailure::NotWritable);
    EXPECT_EQ(image(ImageError::Kind::NotVerified), JoinFailure::ImageDamaged);
    EXPECT_EQ(image(ImageError::Kind::NotAttached), JoinFailure::ImageDamaged);
}

// Keeps both kinds of report in one list, so their order relative to each other can be checked.
// Failures are stored as their enum value and a start as -1. The list has no lock, as callbacks
// are expected on one thread only.
class Recorder : public JoinOutcomeObserver {
public:
    void joinFailed(JoinFailure failure) override {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        events.push_back(static_cast<int>(failure));
    }
    void agentStarted() override {
        EXPECT_EQ(std::this_thread::get_id(), mainThread);
        events.push_back(-1);
    }

    // Taken from the thread that constructs the recorder, which must therefore be the one that
    // runs the main context.
    std::thread::id mainThread = std::this_thread::get_id();
    std::vector<int> events;
};

TEST(JoinOutcome, reportsFromAnyThreadReachTheObserverOnTheMainContextInOrder) {
    const auto recorder = std::make_shared<Recorder>();
    JoinOutcome::setObserver(recorder);
    // The thread has ended before the main context runs, so both reports must outlive their
    // sender.
    std::thread([] {
        JoinOutcome::failed(JoinFailure::DiskFull);
        JoinOutcome::agentStarted();
    }).join();
    EXPECT_TRUE(platform::runMainContextUntil([&] { return recorder->events.size() == 2; }, 5s));
    EXPECT_EQ(recorder->events, (std::vector<int>{static_cast<int>(JoinFailure::DiskFull), -1}));

    // A window that has gone is not told.
    JoinOutcome::setObserver({});
    JoinOutcome::failed(JoinFailure::LaunchFailed);
    // The condition is never true, so this runs for the full 100 ms and gives a wrongly delivered
    // report time to arrive.
    platform::runMainContextUntil([] { return false; }, 100ms);
    EXPECT_EQ(recorder->events.size(), 2u);
}

}  // namespace
