// The whole application against a server that misbehaves: it is installed in
// a throwaway home and started as a customer would, and what a test checks
// is what reaches the service and what the log file holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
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
constexpr const char* kNetTestLine = "URL NetTest : ";

// An administrator's TLS settings in allowlist mode that let every version
// from TLS 1.0 on through, with what the service's certificates and the old
// server need: kept as they are, they let the web view reach a server that
// offers only TLS 1.1.
constexpr const char* kAllowlistWithOldVersions = R"([global]
override-mode = allowlist
[overrides]
secure-hash = sha1
secure-hash = sha256
secure-hash = sha384
secure-hash = sha512
secure-sig = ecdsa-sha1
secure-sig = ecdsa-sha256
secure-sig = ecdsa-secp256r1-sha256
secure-sig = ecdsa-sha384
secure-sig = ecdsa-secp384r1-sha384
secure-sig = rsa-sha256
secure-sig = rsa-pss-rsae-sha256
secure-sig-for-cert = ecdsa-sha256
secure-sig-for-cert = ecdsa-secp256r1-sha256
secure-sig-for-cert = rsa-sha256
tls-enabled-cipher = aes-128-gcm
tls-enabled-cipher = aes-256-gcm
tls-enabled-cipher = chacha20-poly1305
tls-enabled-cipher = aes-128-cbc
tls-enabled-cipher = aes-256-cbc
tls-enabled-mac = aead
tls-enabled-mac = sha1
tls-enabled-mac = sha256
tls-enabled-group = x25519
enabled-curve = x25519
tls-enabled-group = secp256r1
enabled-curve = secp256r1
tls-enabled-group = secp384r1
enabled-curve = secp384r1
tls-enabled-kx = ecdhe-ecdsa
tls-enabled-kx = ecdhe-rsa
enabled-version = tls1.0
enabled-version = tls1.1
enabled-version = tls1.2
enabled-version = tls1.3
)";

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

// The web view's TLS floor is laid over the administrator's own settings,
// which stay in force. An allowlist cannot carry the floor and binds only
// the library's default priorities, so the floor alone holds then: one that
// names TLS 1.1 does not bring it back.
TEST_F(HostileServerAppTest, theWebViewKeepsTheAdministratorsTlsSettingsUnderItsFloor) {
    const std::string legacyHost = TestWorld::legacyTlsHost();
    const std::vector<std::string> legacyLaunch = {
        "-DC", legacyHost.substr(0, legacyHost.find('.')), "-PellarToken", kToken, "-pathForPellar",
        "join"};
    const struct {
        const char* what;
        std::string settings;
        std::vector<std::string> launch;
        const char* line;
    } cases[] = {
        {"an allowlist, against a server offering only TLS 1.1", kAllowlistWithOldVersions,
         legacyLaunch,
         " cannot be combined with the web view's TLS floor; the web view uses the "
         "floor alone"},
        {"settings that disable every version the service speaks",
         "[overrides]\ndisabled-version = tls1.2\ndisabled-version = tls1.3\n", kAcmeLaunch,
         nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        app.reset();
        service.reset();
        home.emplace();
        const auto settings = home->home() / "gnutls-config";
        std::ofstream(settings) << row.settings;
        auto& running = app.emplace(
            *home, row.launch,
            std::vector<std::string>{"GNUTLS_SYSTEM_PRIORITY_FILE=" + settings.string()});
        EXPECT_TRUE(running.waitForLog(kNetTestLine, 60s)) << running.log();
        EXPECT_EQ(running.countInLog(row.line ? row.line : "the web view uses the floor alone"),
                  row.line ? 1u : 0u)
            << running.log();
        EXPECT_TRUE(service.pageEvents().empty());
        // The probe's own client keeps its own TLS floor and may reach the
        // service; only the web view reports a loaded page.
        for (const auto& request : service.requests()) {
            EXPECT_NE(request.host, legacyHost) << request.target;
        }
    }
}

}  // namespace
