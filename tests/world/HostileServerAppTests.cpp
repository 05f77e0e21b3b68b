// The whole application against a server that misbehaves: it is installed in
// a throwaway home and started as a customer would, and what a test checks
// is what reaches the service and what the log file holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "AppUnderTest.h"
#include "Fixtures.h"
#include "StandinService.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

const std::string kToken(StandinOrganisations::kAcmeToken);
const std::string kAcmeHost(StandinOrganisations::kAcmeDomain);
const std::string kOtherHost(StandinOrganisations::kGlobexDomain);
const std::vector<std::string> kAcmeLaunch = {
    "-DC", "com", "-PellarToken", kToken, "-pathForPellar", "join"};

constexpr const char* kCheckUpdatePath = "/api/v1/customer_plugin/check_update";
constexpr const char* kServiceDomainPath = "/api/v2/service_domain";
constexpr const char* kUpdateImagePath = "/agent/RuvoTessroPellar.dmg";
constexpr const char* kStagedLine =
    "Ruvo Tessro Pellar.app file copied to  RuvoPellarNative folder";
constexpr const char* kRestoredLine =
    "didRestoreConnection() : Updateing webview since the network is restored.";

class HostileServerAppTest : public testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        service.setOutage(false);
        service.reset();
        home.emplace();
    }

    void TearDown() override {
        app.reset();
        if (home) {
            service.reset();
        }
    }

    StandinService service = StandinService::fromEnvironment();
    std::optional<AppHome> home;
    std::optional<RunningApp> app;
};

// The window refuses a join page that another host serves, the probe follows
// the same redirect to an answer and calls the server reachable, and every
// such restored connection runs the update check: the image it names is
// fetched once, not once a cycle.
TEST_F(HostileServerAppTest, aJoinPageRedirectedToAnotherHostDownloadsTheUpdateOnce) {
    service.script({.path = "/join",
                    .host = kAcmeHost,
                    .status = 302,
                    .headers = {{"Location", "https://" + kOtherHost + "/join"}}});
    auto& running = app.emplace(*home, kAcmeLaunch);
    ASSERT_TRUE(running.waitForLog(kStagedLine, 90s)) << running.log();
    // Two restored connections after the one that staged it, each with its
    // check.
    ASSERT_TRUE(running.waitForLog(kRestoredLine, 90s, 3)) << running.log();
    EXPECT_GE(service.requestsTo(kCheckUpdatePath).size(), 3u);
    EXPECT_EQ(service.requestsTo(kUpdateImagePath).size(), 1u);
    EXPECT_GE(running.countInLog("is staged already; it is not downloaded again"), 2u)
        << running.log();
    EXPECT_TRUE(service.pageEvents().empty());
}

// Start-up asks for the custom domain and waits for the answer, which
// drips for far longer than the wait below. The log handler's tick cannot
// run meanwhile, so what start-up logged before it waited is in the file
// only because it was written out before the wait; a kill then keeps it.
TEST_F(HostileServerAppTest, theLinesBeforeABlockingRequestOutliveAKill) {
    service.script({.path = kServiceDomainPath,
                    .body = R"({"representation":{"service_domain":")" + kOtherHost + R"("}})",
                    .bytesPerSecond = 1});
    auto& running = app.emplace(*home, kAcmeLaunch);
    ASSERT_TRUE(service.waitForRequest(kServiceDomainPath, 60s)) << running.log();
    EXPECT_TRUE(running.waitForLog("Utils::getCustomDomain : Requesting URL : https://", 20s))
        << running.log();
    EXPECT_EQ(running.countInLog("Utils::getCustomDomain : Status code : "), 0u)
        << "the answer came already:\n"
        << running.log();
    ASSERT_EQ(kill(running.pid(), SIGKILL), 0);
    ASSERT_TRUE(running.waitForExit(10s));
    const std::string log = running.log();
    EXPECT_NE(log.find(" : Arguments Read From Preferences => WebServerName : "), std::string::npos)
        << log;
    EXPECT_NE(log.find("Utils::getCustomDomain : Requesting URL : https://"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

}  // namespace
