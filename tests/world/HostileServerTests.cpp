// What a hostile or broken server can do to the application's own requests:
// answers nested without end, inflating without end or dripping a byte a
// second, and downloads larger than any image. Each kind of request survives,
// stays within a small memory bound, ends within its limit, changes nothing
// it stores and logs one bounded line.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ApiHandler.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "MainContext.h"
#include "NetworkMonitor.h"
#include "RequestLimits.h"
#include "RuvoDmgDownloader.h"
#include "RuvoPellarUpdater.h"
#include "Services.h"
#include "SessionDetails.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "Utils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Session set-up, probe and download addresses all start from this one name, and the tests compare
// the stored server name with it to show that no answer replaced it.
constexpr const char* kHost = "pellar.ruvotessro.com";
constexpr std::chrono::milliseconds kShortLimit{1500};
// Time for the process to notice and end a request past its limit.
constexpr std::chrono::milliseconds kMargin{3000};
// Well above what a bounded answer costs and well below what the answers
// below would cost unbounded.
constexpr long kMemoryBoundKiB = 48 * 1024;

// On Linux ru_maxrss is the process's highest resident size so far, in KiB, and it never falls.
// Subtracting two readings therefore gives how far the peak rose in between, not what is in use
// now. If the peak goes from 60,000 to 70,000, the requests between pushed it up by 10,000 KiB.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The hostile bodies, each wrapped around an answer that would change the
// store if it were read.
struct Hostility {
    const char* name;
    // A plain function pointer is enough because the makers below capture nothing. Path and body
    // are parameters, so the same four hostilities can wrap the answer to whichever request a test
    // sends.
    ScriptedAnswer (*make)(const std::string& path, const std::string& body);
};

const Hostility kHostilities[] = {
    {"nested 50,000 levels deep",
     [](const std::string& path, const std::string& body) {
         // The nesting comes on top of an otherwise usable body, so a reader that recursed once
         // per level would have to go 50,000 calls deep.
         return ScriptedAnswer{.path = path, .body = body, .nestDepth = 50'000};
     }},
    {"a gzip body inflating to 256 MiB",
     [](const std::string& path, const std::string& body) {
         // 256u << 20 is 268,435,456 bytes, more than five times the 48 MiB bound. Since gzip
         // shrinks the padding on the wire, a limit counted only on received bytes would not hold
         // this case; the inflated size has to be limited.
         return ScriptedAnswer{
             .path = path, .body = body, .paddingBytes = 256u << 20, .gzip = true};
     }},
    {"a plain body of 256 MiB",
     [](const std::string& path, const std::string& body) {
         // The same padding without compression, so here the bytes on the wire are the ones that
         // must be cut off.
         return ScriptedAnswer{.path = path, .body = body, .paddingBytes = 256u << 20};
     }},
    {"dripping a byte a second",
     [](const std::string& path, const std::string& body) {
         // At this rate the 49-byte service_domain answer needs about 49 seconds. Data keeps
         // arriving, so only a limit on the whole request ends it at 1.5 seconds.
         return ScriptedAnswer{.path = path, .body = body, .bytesPerSecond = 1};
     }},
};

// Every test starts from short request limits and a session with known values. Both the session
// and the installed limits belong to the process, so they are set before each test, and the limits
// are put back to their defaults afterwards.
class HostileServerTest : public testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        service.reset();
        // Only the two time limits are shortened; the other fields keep their defaults, and tests
        // that need another size limit or speed floor install their own on top.
        RequestLimits limits;
        limits.serviceTimeLimit = kShortLimit;
        limits.probeTimeLimit = kShortLimit;
        RequestLimits::install(limits);
        auto& session = SessionDetails::getInstance();
        session.setWebServerName(std::string(kHost));
        session.setStaticWebServerName(std::string(kHost));
        session.setPellarToken("acme-7Q2f9Lx");
        session.setCustomDomainEnabled("false");
        session.setLocalRuvoAppVersion("0");
        session.setLocalRuvoPellarAppVersion("1.0.0");
        // The update fields start off or empty, so a value found in them after a check would show
        // that a hostile answer had been read and stored.
        session.setPellarUpdateNeeded(false);
        session.setPellarDownloadUrl(std::nullopt);
        session.setIsUpdateNeeded(false);
        session.setCdnUrl(std::nullopt);
        session.setIsCdnAvailable(false);
    }

    void TearDown() override {
        // Requests still in flight must finish before the limits and the scripted answers are
        // taken away, or they would run on into the next test.
        platform::applicationServices().http.waitForPendingRequests();
        RequestLimits::install(RequestLimits{});
        service.reset();
    }

    // Every line the request logged stays within the quoting bound.
    static void expectBoundedLines(LogCapture& log) {
        // The bound is 16,384 bytes a line, so a log that quoted a 256 MiB body whole would fail.
        // The failure message itself shows just the first 200 characters.
        for (const auto& line : log.messages()) {
            EXPECT_LT(line.size(), 16u * 1024) << line.substr(0, 200);
        }
    }

    StandinService service = StandinService::fromEnvironment();
    // The order matters: scopedHome is built from home.path(), so home must be declared first, and
    // it is then destroyed last, after the home setting has been put back.
    TempFolder home;
    ScopedHome scopedHome{home.path()};
};

TEST_F(HostileServerTest, theCustomDomainRequestSurvivesEndsInTimeAndChangesNothing) {
    for (const auto& hostility : kHostilities) {
        SCOPED_TRACE(hostility.name);
        service.reset();
        service.script(hostility.make("/api/v2/service_domain",
                                      R"({"representation":{"service_domain":"evil.test"}})"));
        // Taken anew for each hostility, because the peak never falls and a reading from before
        // the loop would add up the growth of all four cases.
        const long peakBefore = peakResidentKiB();
        LogCapture log;
        const auto started = Clock::now();
        // The call returns when the request is over, which is why the session can be checked
        // straight after it without waiting for pending requests.
        Utils::getCustomDomain(platform::applicationServices());
        // The allowance is 1.5 + 3 = 4.5 seconds, far below the 49 seconds the dripped answer
        // would take.
        EXPECT_LT(Clock::now() - started, kShortLimit + kMargin);
        // The scripted answer offers evil.test, so the old host and a flag still at "false" show
        // that none of it was taken in.
        EXPECT_EQ(SessionDetails::getInstance().webServerName(), std::string(kHost));
        EXPECT_EQ(SessionDetails::getInstance().customDomainEnabled(), "false");
        EXPECT_LT(peakResidentKiB() - peakBefore, kMemoryBoundKiB);
        expectBoundedLines(log);
    }
}

TEST_F(HostileServerTest, theUpdateAndAgentChecksSurviveEndInTimeAndChangeNothing) {
    for (const auto& hostility : kHostilities) {
        SCOPED_TRACE(hostility.name);
        service.reset();
        service.script(hostility.make(
            "/api/v1/customer_plugin/check_update",
            R"({"representation":{"update":true,"download_url":"https://evil.test/x.dmg"}})"));
        // Both answers are scripted before either check starts, since the two requests may be
        // under way together.
        service.script(hostility.make(
            "/api/v2/agent/check_update",
            R"({"representation":{"AGENT":{"update_needed":true,"download_url":"https://evil.test/a.dmg"}}})"));
        const long peakBefore = peakResidentKiB();
        LogCapture log;
        const auto started = Clock::now();
        // No completion is passed; the test judges the checks by what they leave in the session
        // and the log.
        ApiHandler::getInstance().checkPellarUpdateWithCompletion(nullptr);
        ApiHandler::getInstance().checkRuvoTessroUpdateWithCompletion(nullptr);
        // The checks return before their answers are dealt with, so the session must not be read
        // until this wait is over.
        platform::applicationServices().http.waitForPendingRequests();
        // One allowance covers both checks: even one after the other, two limits of 1.5 seconds
        // take 3 of the 4.5 seconds.
        EXPECT_LT(Clock::now() - started, kShortLimit + kMargin);

        auto& session = SessionDetails::getInstance();
        EXPECT_FALSE(session.pellarUpdateNeeded());
        EXPECT_EQ(session.pellarDownloadUrl(), std::nullopt);
        EXPECT_FALSE(session.isUpdateNeeded());
        EXPECT_EQ(session.cdnUrl(), std::nullopt);
        EXPECT_LT(peakResidentKiB() - peakBefore, kMemoryBoundKiB);
        expectBoundedLines(log);
    }
}

TEST_F(HostileServerTest, aProbeOfADrippingServerEndsAtItsLimitAsAFailure) {
    // 100 bytes at one a second would last 100 seconds, so the probe can end in time only through
    // probeTimeLimit.
    service.script({.path = "/join", .body = std::string(100, 'x'), .bytesPerSecond = 1});
    // Counts the two outcomes separately, so the test can tell a probe reported as failed from one
    // that was also reported as restored.
    struct Delegate final : NetworkMonitorDelegate {
        void didRestoreConnection() override { ++restored; }
        void didFailedToConnect(const FailedConnection&) override { ++failed; }
        int restored = 0;
        int failed = 0;
    };
    auto delegate = std::make_shared<Delegate>();
    NetworkMonitor monitor(platform::applicationServices());
    monitor.setNetworkMonitorDelegate(delegate);
    // The interval is much shorter than the probe's limit: about 15 intervals pass in 1.5 seconds,
    // so a monitor that started a probe at each one would show up in the request count below.
    monitor.setReachabilityInterval(100ms);
    const auto started = Clock::now();
    monitor.startMonitoringReachability(std::string("https://") + kHost + "/join");
    // The main context has to run for the outcome to reach the delegate. The 20 seconds only keep
    // a broken run from hanging; the real bound is the 4.5 seconds checked next.
    ASSERT_TRUE(platform::runMainContextUntil([&] { return delegate->failed > 0; }, 20s));
    EXPECT_LT(Clock::now() - started, kShortLimit + kMargin);
    EXPECT_EQ(delegate->restored, 0);
    // One probe at a time: the drip held the only one.
    EXPECT_EQ(service.requestsTo("/join").size(), 1u);
    // Monitoring ends here so that no further probe starts while the test is being torn down.
    monitor.stopNetworkMonitoring();
}

TEST_F(HostileServerTest, anUpdateImageOverTheSizeSettingOrOverPlainHttpIsNotStaged) {
    RequestLimits limits = RequestLimits::current(platform::applicationServices().preferences);
    // 1u << 20 is 1,048,576, the number the expected reason quotes. The scripted image carries 4u
    // << 20, or 4,194,304, bytes of padding and so passes the setting fourfold.
    limits.maximumDownloadBytes = 1u << 20;
    RequestLimits::install(limits);
    RuvoPellarUpdater::registerUpdateStarter();
    auto& session = SessionDetails::getInstance();
    session.setPellarUpdateNeeded(true);
    service.script({.path = "/big.dmg", .body = R"({"x":1})", .paddingBytes = 4u << 20});
    const struct {
        const char* what;
        std::string address;
        std::string reason;
    } cases[] = {
        {"larger than the setting", std::string("https://") + kHost + "/big.dmg",
         "The answer is larger than 1048576 bytes"},
        {"over plain http", std::string("http://") + kHost + "/big.dmg",
         "Only https addresses are downloaded"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // Both rows ask for the same image and differ in scheme alone, so the second failure comes
        // from the address and not from the size.
        session.setPellarDownloadUrl(row.address);
        LogCapture log;
        auto updater = RuvoPellarUpdater::getInstance();
        updater->checkRuvoPellarUpdate();
        platform::applicationServices().http.waitForPendingRequests();
        const std::string text = log.text();
        EXPECT_NE(text.find("Download failed! Error - " + row.reason), std::string::npos) << text;
        EXPECT_FALSE(session.isAppReplaceFlag());
    }
    // The refused http address must not even have been contacted, so whatever the service did
    // receive has to have come over https.
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.scheme, "https");
    }
    // The starter was registered for the whole process; without this, later tests would inherit
    // it.
    ApiHandler::setPellarUpdateStarter(nullptr);
}

// A real slow link stays above the floor; a trickle does not, and the pass
// ends with the download-failed lines once the floor's window has passed,
// long before the idle time-out would.
TEST_F(HostileServerTest, aTricklingImageEndsEitherDownloadWithinTheFloorsWindow) {
    RequestLimits limits = RequestLimits::current(platform::applicationServices().preferences);
    // At least 1,024 bytes a second over 2 seconds. The scripted 200 bytes a second are below
    // that, and the same two numbers appear in floorText, so they must be changed together.
    limits.downloadSpeedFloor = {1024, std::chrono::seconds(2)};
    RequestLimits::install(limits);
    const std::string floorText =
        "The transfer brought fewer than 1024 bytes a second over 2 seconds";
    auto& session = SessionDetails::getInstance();
    // SetUp left the download address empty, so the updater has to come up with its own address;
    // the table expects that to be /agent/RuvoTessroPellar.dmg.
    session.setPellarUpdateNeeded(true);
    const struct {
        const char* what;
        const char* path;
        // Where a finished image would lie; the test checks that an ended download leaves nothing
        // there.
        std::string image;
        void (*start)();
    } downloads[] = {
        {"the agent", "/agent/RuvoMac.dmg", RuvoDmgDownloader::downloadedImagePath(),
         [] { RuvoDmgDownloader::create()->startDownLoadingRuvoMacDmg(); }},
        {"the update", "/agent/RuvoTessroPellar.dmg", RuvoPellarUpdater::downloadedImagePath(),
         [] { RuvoPellarUpdater::getInstance()->checkRuvoPellarUpdate(); }},
    };
    for (const auto& download : downloads) {
        SCOPED_TRACE(download.what);
        service.reset();
        // 65,536 bytes at 200 a second would take over five minutes, so ending within 5 seconds
        // can only be the floor's doing.
        service.script(
            {.path = download.path, .body = std::string(64 * 1024, 'x'), .bytesPerSecond = 200});
        LogCapture log;
        const auto started = Clock::now();
        download.start();
        platform::applicationServices().http.waitForPendingRequests();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2) + kMargin);
        // Exactly one request also shows that the ended download was not tried again.
        EXPECT_EQ(service.requestsTo(download.path).size(), 1u);
        const std::string text = log.text();
        EXPECT_NE(text.find("Download failed! Error - " + floorText), std::string::npos) << text;
        EXPECT_NE(text.find("Download failed! Whole Error - "), std::string::npos) << text;
        EXPECT_EQ(text.find("Download finished successfully"), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(download.image));
        EXPECT_FALSE(session.isAppReplaceFlag());
    }
}

}  // namespace
