// The download's rate and texts, and the reports the agent's downloader
// gives a display on each way a download can end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DiskImage.h"
#include "DownloadProgress.h"
#include "Files.h"
#include "HttpClient.h"
#include "MainContext.h"
#include "RuvoAppUpgrader.h"
#include "RuvoDmgDownloader.h"
#include "ScriptedHttpClient.h"
#include "SessionDetails.h"
#include "TempFolder.h"
#include "TestServices.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = TransferRate::Clock;

// Feeds `rate` a sample every 100 ms for `length`, at `bytesPerSecond`,
// continuing from `start` and `received`; returns the time of the last one.
Clock::time_point feed(TransferRate& rate, Clock::time_point start, std::uint64_t& received,
                       std::chrono::milliseconds length, std::uint64_t bytesPerSecond) {
    // A length under 100 ms adds no sample and returns the start unchanged. The sample at the
    // start itself is left to the caller, so that two calls in a row do not add the same instant
    // twice.
    Clock::time_point time = start;
    for (auto elapsed = 100ms; elapsed <= length; elapsed += 100ms) {
        time = start + elapsed;
        // Ten samples make a second, so 2'000'000 bytes per second adds 200'000 each time. The
        // division is in integers, so rates should be multiples of ten.
        received += bytesPerSecond / 10;
        rate.add(time, received);
    }
    return time;
}

TEST(TransferRate, measuresASteadyTransferOnceHalfASecondHasPassed) {
    TransferRate rate;
    const Clock::time_point start{};
    std::uint64_t received = 0;
    rate.add(start, received);
    EXPECT_FALSE(rate.bytesPerSecond()) << "no rate from a single sample";

    // Together with the sample at the start this makes five samples, but they span only 400 ms.
    feed(rate, start, received, 400ms, 2'000'000);
    EXPECT_FALSE(rate.bytesPerSecond()) << "no rate from less than half a second";

    // Continues from 400 ms, the time of the last sample so far, and from the same byte count, so
    // the transfer stays steady across both calls.
    feed(rate, start + 400ms, received, 5s, 2'000'000);
    ASSERT_TRUE(rate.bytesPerSecond());
    EXPECT_NEAR(*rate.bytesPerSecond(), 2'000'000, 1);
}

TEST(TransferRate, aBurstIsSpreadOverTheWindowAndAStallBringsItToZero) {
    TransferRate rate;
    const Clock::time_point start{};
    std::uint64_t received = 0;
    rate.add(start, 0);
    Clock::time_point time = feed(rate, start, received, 3s, 100'000);
    // Six megabytes in one tenth of a second, then nothing.
    received += 6'000'000;
    time += 100ms;
    rate.add(time, received);
    ASSERT_TRUE(rate.bytesPerSecond());
    // Six million bytes over three seconds are about 2'000'000 per second, the middle of these
    // bounds. Measured over their own 100 ms they would be 60'000'000 per second.
    EXPECT_GT(*rate.bytesPerSecond(), 1'500'000);
    EXPECT_LT(*rate.bytesPerSecond(), 2'500'000) << "a burst is not the rate of its instant";

    std::optional<double> previous = rate.bytesPerSecond();
    // The count stays the same for 40 ticks of 100 ms, so the rate may stay level or fall but
    // never rise. After these four seconds the burst has left the window and the rate is exactly
    // zero, not merely small.
    for (int tick = 1; tick <= 40; ++tick) {
        rate.add(time + tick * 100ms, received);
        ASSERT_TRUE(rate.bytesPerSecond());
        EXPECT_LE(*rate.bytesPerSecond(), *previous) << "tick " << tick;
        previous = rate.bytesPerSecond();
    }
    EXPECT_EQ(*rate.bytesPerSecond(), 0) << "four seconds without a byte";
}

// Two seconds at 5'000'000 bring the count to 10'000'000 before it drops to zero, as when a new
// transfer begins.
TEST(TransferRate, aCountThatGoesDownStartsTheMeasurementOver) {
    TransferRate rate;
    const Clock::time_point start{};
    std::uint64_t received = 0;
    rate.add(start, 0);
    const Clock::time_point time = feed(rate, start, received, 2s, 5'000'000);
    ASSERT_TRUE(rate.bytesPerSecond());

    received = 0;
    // The lower count is the first sample of a new measurement, and a single sample gives no rate.
    // One more second at 500'000 must then give that rate, with nothing of the former ten million
    // in it.
    rate.add(time + 100ms, received);
    EXPECT_FALSE(rate.bytesPerSecond()) << "the old transfer's rate was kept";
    feed(rate, time + 100ms, received, 1s, 500'000);
    ASSERT_TRUE(rate.bytesPerSecond());
    EXPECT_NEAR(*rate.bytesPerSecond(), 500'000, 1);
}

TEST(DownloadProgressText, showsTheAmountTheTotalWhenKnownAndTheSpeedOnceMeasured) {
    // GLib keeps a number and its unit together with a no-break space.
    const std::string nbsp = "\u00a0";
    // A total of 0 means unknown and leaves out the "of" part. A missing speed leaves out the dash
    // and all after it, while a measured speed of 0.0 is shown as "0 bytes/s". Units are decimal:
    // 12'400'000 bytes are 12.4 MB.
    const struct {
        DownloadProgressUpdate update;
        std::string text;
    } cases[] = {
        {{12'400'000, 58'000'000, 3'100'000},
         "12.4" + nbsp + "MB of 58.0" + nbsp + "MB \u2014 3.1" + nbsp + "MB/s"},
        {{12'400'000, 0, 3'100'000}, "12.4" + nbsp + "MB \u2014 3.1" + nbsp + "MB/s"},
        {{12'400'000, 58'000'000, std::nullopt}, "12.4" + nbsp + "MB of 58.0" + nbsp + "MB"},
        {{900, 0, std::nullopt}, "900 bytes"},
        {{0, 58'000'000, 0.0}, "0 bytes of 58.0" + nbsp + "MB \u2014 0 bytes/s"},
    };
    for (const auto& [update, text] : cases) {
        EXPECT_EQ(downloadProgressText(update), text);
    }
}

// What a display was told, in order, as "started", "progress <received>"
// and "ended ok|failed".
class RecordingObserver : public DownloadProgressObserver {
public:
    // Each callback adds one entry to both lists, so an id and its event have the same index. The
    // lists have no lock, which is enough while reports arrive on the main context alone.
    void downloadStarted(std::uint64_t download) override {
        ids.push_back(download);
        events.push_back("started");
    }
    void downloadProgressed(std::uint64_t download, const DownloadProgressUpdate& update) override {
        ids.push_back(download);
        events.push_back("progress " + std::to_string(update.received));
    }
    void downloadEnded(std::uint64_t download, bool succeeded) override {
        ids.push_back(download);
        events.push_back(succeeded ? "ended ok" : "ended failed");
    }

    std::vector<std::string> events;
    std::vector<std::uint64_t> ids;
};

// Lets the posted reports arrive.
void deliverPosted() {
    // The condition is never true, so the main context runs for the full 50 ms. Reports posted
    // before the call have that long to arrive.
    platform::runMainContextUntil([] { return false; }, 50ms);
}

class DownloadProgressTest : public ::testing::Test {
protected:
    // The observer is set for the whole process, not for one download, so TearDown has to clear it
    // before the next test.
    void SetUp() override { DownloadProgress::setObserver(observer); }
    void TearDown() override { DownloadProgress::setObserver({}); }

    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(DownloadProgressTest, reportsArriveOnTheMainContextInOrderAndEndOnlyOnce) {
    {
        // The inner block destroys this object before the reports are delivered. As it has ended
        // by then, its destruction must not add an "ended failed".
        auto progress = DownloadProgress::start();
        std::thread transfer([&] {
            for (std::uint64_t received : {10, 20, 30}) {
                progress->progressed({received, 30});
            }
            // The first end closes the download: the progress of 40 and the second, contradicting
            // end that follow must both be dropped.
            progress->end(true);
            progress->progressed({40, 30});
            progress->end(false);
        });
        // Joining first means that all reports have been made when the list is read. It must still
        // be empty, because nothing has run the main context yet.
        transfer.join();
        EXPECT_TRUE(observer->events.empty()) << "a report ran off the main context";
    }
    deliverPosted();
    EXPECT_EQ(observer->events, (std::vector<std::string>{"started", "progress 10", "progress 20",
                                                          "progress 30", "ended ok"}));
    // Counts the ids equal to the first one; all of them must be, since the events belong to one
    // download.
    EXPECT_EQ(std::count(observer->ids.begin(), observer->ids.end(), observer->ids.front()),
              static_cast<long>(observer->ids.size()));
}

TEST_F(DownloadProgressTest, aDownloadDroppedWithoutAnEndHasFailedAndAGoneDisplayHearsNothing) {
    // The returned object is not kept, so it is destroyed at the end of this statement without an
    // end, which counts as a failure.
    DownloadProgress::start();
    deliverPosted();
    EXPECT_EQ(observer->events, (std::vector<std::string>{"started", "ended failed"}));

    // The weak pointer watches without owning. Once the fixture lets go of the observer it must be
    // gone, which shows that neither the registration nor the open download keeps it alive.
    const std::weak_ptr<RecordingObserver> watched = observer;
    auto progress = DownloadProgress::start();
    observer.reset();
    progress->end(true);
    deliverPosted();
    EXPECT_TRUE(watched.expired());
}

// Attaches nothing, so a pass ends after the mount.
class IdleDiskImageTool : public platform::DiskImageTool {
public:
    platform::DiskImageToolRun mount(const std::string&) override { return {1, ""}; }
    platform::DiskImageToolRun detach(const std::string&) override { return {1, ""}; }
};

class DownloaderProgressTest : public DownloadProgressTest {
protected:
    // The temporary home is a member and so is in place before this asks for the support folder.
    // The session is a singleton, so the CDN values that another test sets have to be put back
    // here.
    void SetUp() override {
        DownloadProgressTest::SetUp();
        fs::create_directories(RuvoAppUpgrader::agentSupportFolder());
        fs::create_directories(temp / "downloads");
        auto& session = SessionDetails::getInstance();
        session.setWebServerName("pellar-eu.ruvotessro.com");
        session.setCdnUrl(std::nullopt);
        session.setIsCdnAvailable(false);
        own.diskImages = std::make_unique<IdleDiskImageTool>();
    }

    // Answers the downloads that follow with `answer`.
    ScriptedHttpClient& answerWith(platform::HttpResponse answer) {
        auto client = std::make_unique<ScriptedHttpClient>(std::move(answer), temp / "downloads");
        // Taken before the move: the client stays at the same address when own.http takes it over.
        // The reference ends when a later call installs another client.
        auto& installed = *client;
        own.http = std::move(client);
        return installed;
    }

    // Returns what the observer has recorded so far, not only this download's events, so a test
    // that downloads twice clears the list in between.
    std::vector<std::string> download(platform::HttpResponse answer) {
        auto& client = answerWith(std::move(answer));
        RuvoDmgDownloader::create(own.services())->startDownLoadingRuvoMacDmg();
        // The requests must have finished before the main context runs, or the end might be posted
        // after the 50 ms of delivery.
        client.waitForPendingRequests();
        deliverPosted();
        return observer->events;
    }

    TempFolder temp;
    ScopedHome home{temp / "home"};
    TestServices own;
};

TEST_F(DownloaderProgressTest, aStoredImageEndsTheDownloadWell) {
    EXPECT_EQ(download(ScriptedHttpClient::answer(200, "image")),
              (std::vector<std::string>{"started", "ended ok"}));
}

// Covers three failures: no connection, an error status with a body, and a good answer that cannot
// be stored. Each must give one start and one failed end.
TEST_F(DownloaderProgressTest, everyFailedDownloadEndsOnceAsFailed) {
    platform::HttpResponse refused;
    refused.error = platform::HttpError{7, "Couldn't connect to server", "https://x.test/"};
    EXPECT_EQ(download(refused), (std::vector<std::string>{"started", "ended failed"}));

    observer->events.clear();
    EXPECT_EQ(download(ScriptedHttpClient::answer(404, "missing")),
              (std::vector<std::string>{"started", "ended failed"}))
        << "an error page is stored like an image but is no image";

    observer->events.clear();
    // Puts a plain file where the parent of the support folder was, so the support folder can no
    // longer be created below it.
    const fs::path folder = fs::path(RuvoAppUpgrader::agentSupportFolder()).parent_path();
    fs::remove_all(folder);
    writeWholeFile(folder, "a file where the folder belongs");
    EXPECT_EQ(download(ScriptedHttpClient::answer(200, "image")),
              (std::vector<std::string>{"started", "ended failed"}))
        << "the image could not be stored";
}

// Here the address comes from the CDN setting and is plain http. Nothing may be reported, not even
// a start, or a display would show a download that never runs.
TEST_F(DownloaderProgressTest, anAddressThatIsNeverFetchedShowsNoDownload) {
    auto& session = SessionDetails::getInstance();
    session.setIsCdnAvailable(true);
    session.setCdnUrl("http://cdn.example.test/RuvoMac.dmg");
    EXPECT_TRUE(download(ScriptedHttpClient::answer(200, "image")).empty());
}

// Calls the request's own progress handler after the download has ended, as a late report from a
// transfer would. The handler must still be callable, but its report must not reach the observer.
TEST_F(DownloaderProgressTest, theRequestReportsProgressThatStopsWithTheDownload) {
    auto& client = answerWith(ScriptedHttpClient::answer(200, "image"));
    RuvoDmgDownloader::create(own.services())->startDownLoadingRuvoMacDmg();
    client.waitForPendingRequests();
    const auto requests = client.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests.front().onProgress) << "the request reports no progress";
    requests.front().onProgress({5, 5});
    deliverPosted();
    EXPECT_EQ(observer->events, (std::vector<std::string>{"started", "ended ok"}))
        << "progress after the end reached the display";
}

}  // namespace
