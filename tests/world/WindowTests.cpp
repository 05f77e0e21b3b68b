// The whole application as a customer meets it: the built bundle installed
// in a throwaway home, started with its launch arguments on a virtual
// display, against the stand-in service and its agent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AppUnderTest.h"
#include "DataCentres.h"
#include "Files.h"
#include "Fixtures.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "TestBundles.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application keeps the proxy password in a Secret Service of the
// test's own.
[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

const std::string kToken(StandinOrganisations::kAcmeToken);
const std::string kAcmeHost(StandinOrganisations::kAcmeDomain);
const std::vector<std::string> kAcmeLaunch = {
    "-DC", "com", "-PellarToken", kToken, "-pathForPellar", "join"};

constexpr const char* kCheckUpdatePath = "/api/v1/customer_plugin/check_update";
constexpr const char* kNetTestLine = "URL NetTest : ";
constexpr const char* kVersionCheck = "RuvoAppUpgrader::ruvoAppVersionCheck";
constexpr const char* kStagedLine =
    "Ruvo Tessro Pellar.app file copied to  RuvoPellarNative folder";
constexpr const char* kRestoredLine =
    "didRestoreConnection() : Updateing webview since the network is restored.";
constexpr const char* kCriticalLine =
    "viewDidLoad() : ################ Critical ################\n webServerName is null or "
    "empty — Application is not configured correctly.";
constexpr const char* kTrustFailedLine =
    "webView(_:didReceive:completionHandler:) : Server trust evaluation failed: ";
constexpr const char* kDeepLinkLine = "handleDeepLink(_:) : Handling deep link: ";
constexpr const char* kNoInternetPage = "/Contents/Resources/NoInternetPage.html";
constexpr const char* kMisconfigurationPage = "/Contents/Resources/MisconfigurationPage.html";

class WindowTest : public testing::Test {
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
            service.setOutage(false);
        }
    }

    RunningApp& start(const std::vector<std::string>& arguments) {
        app.emplace(*home, arguments);
        return *app;
    }

    // Requests the stand-in received since the reset, to any path, at or
    // after `sinceMs`.
    std::vector<ReceivedRequest> requestsSince(std::int64_t sinceMs,
                                               std::string_view path = {}) const {
        std::vector<ReceivedRequest> found;
        for (auto& request : service.requests()) {
            if (request.timeMs >= sinceMs && (path.empty() || request.path == path)) {
                found.push_back(std::move(request));
            }
        }
        return found;
    }

    static std::int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::vector<PageEvent> pageEvents(std::string_view name) const {
        std::vector<PageEvent> found;
        for (auto& event : service.pageEvents()) {
            if (event.event == name) {
                found.push_back(std::move(event));
            }
        }
        return found;
    }

    // No secret the run handled stands in the log in the clear.
    void expectNoSecretInTheLog(const std::vector<std::string>& secrets) const {
        const std::string log = app->log();
        for (const auto& secret : secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << "\"" << secret << "\" in the log:\n"
                                                           << log;
        }
    }

    StandinService service = StandinService::fromEnvironment();
    std::optional<AppHome> home;
    std::optional<RunningApp> app;
};

TEST_F(WindowTest, aJoinTypedIntoThePageStartsTheAgentWithItsDetails) {
    const std::string key = "918273645";
    const std::string email = "ann@example.test";
    const std::string dc = "eu";
    auto& running = start(kAcmeLaunch);
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << running.log();

    // The page puts the keyboard in the session key's field; from there the
    // form is filled in as a customer would with the keyboard alone, the data
    // centre picked by typing the start of its name.
    ASSERT_TRUE(running.focus());
    running.type(key);
    running.key("Tab");
    running.type(email);
    running.key("Tab");
    running.type("Europe");
    running.key("Tab");
    running.key("Return");
    const auto sent = service.waitForPageEvent("join-sent", 30s);
    ASSERT_TRUE(sent) << running.log();
    EXPECT_EQ(sent->body.value("sessionKey", ""), key);
    EXPECT_EQ(sent->body.value("dc", nlohmann::json()), dc);
    const auto shown = running.shownPage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->address, "https://" + kAcmeHost + "/join?pellar_token=" + kToken);

    const auto reports = service.waitForAgentReports(1, 90s);
    ASSERT_EQ(reports.size(), 1u) << running.log();
    const auto& report = reports[0];
    const std::string webServer = DataCentres::webServerForCode(dc);
    EXPECT_EQ(report.sessionKey, key);
    EXPECT_EQ(report.email, email);
    EXPECT_EQ(report.webServerName, webServer);
    EXPECT_EQ(report.dc, dc);
    EXPECT_EQ(report.pellarToken, kToken);
    EXPECT_EQ(report.joinFileMode, "0600");
    EXPECT_EQ(readWholeFile(home->joinDetailsFile()),
              "RUVO_MEETING_IND\n&key=" + key + "&webServerName=" + webServer +
                  "&pellar_token=" + kToken + "&c_plugin=true&DC=" + dc + "&email=" + email +
                  "&is_custom_domain=true&");

    running.terminate();
    expectNoSecretInTheLog({kToken, key});
}

// The X windows the application shows now: its main window, and a popover
// while one is open.
std::vector<std::string> visibleWindows(pid_t pid) {
    const auto found =
        runXTool({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::vector<std::string> windows;
    std::istringstream lines(found.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        windows.push_back(line);
    }
    return windows;
}

// The window fits a 1366x768 laptop screen below the desktop's top bar,
// and its commands sit in the header bar's primary menu, where F10 then
// Return takes the first command, a reload, and never the removal.
TEST_F(WindowTest, theWindowFitsALaptopAndF10ThenReturnOnlyReloads) {
    auto& running = start(kAcmeLaunch);
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << running.log();
    const auto window = running.window(10s);
    ASSERT_TRUE(window);
    const auto geometry = runXTool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", *window});
    ASSERT_TRUE(geometry);
    const auto number = [&](const std::string& name) {
        const auto at = geometry->find(name + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry->substr(at + name.size() + 1));
    };
    EXPECT_GT(number("WIDTH"), 0);
    EXPECT_LE(number("WIDTH"), 1366);
    EXPECT_GT(number("HEIGHT"), 0);
    EXPECT_LE(number("HEIGHT"), 768 - 40) << "no room for a top bar on a 768-pixel screen";

    ASSERT_TRUE(running.focus());
    running.key("F10");
    for (int i = 0; i < 100 && visibleWindows(running.pid()).size() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(visibleWindows(running.pid()).size(), 2u) << "F10 opened no menu";
    running.key("Return");
    for (int i = 0; i < 300 && pageEvents("loaded").size() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pageEvents("loaded").size(), 2u) << "the first command did not reload the page";
    EXPECT_FALSE(runXTool(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Uninstall " RUVO_APP_NAME "$"}))
        << "the uninstall confirmation opened";
    EXPECT_TRUE(running.running());
}

// The header bar takes the desktop's light or dark style (here the style
// manager's own override, as no settings portal runs in the world).
TEST_F(WindowTest, theHeaderBarFollowsTheDesktopsLightOrDarkStyle) {
    for (const char* scheme : {"prefer-light", "prefer-dark"}) {
        SCOPED_TRACE(scheme);
        home.emplace();
        app.emplace(*home, kAcmeLaunch,
                    std::vector<std::string>{std::string("ADW_DEBUG_COLOR_SCHEME=") + scheme});
        ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << app->log();
        const auto window = app->window(10s);
        ASSERT_TRUE(window);
        const fs::path shot =
            AppWorld::artifactsFolder() / (std::string("window-") + scheme + ".png");
        ASSERT_TRUE(runXTool({"/usr/bin/import", "-window", *window, shot.string()}));
        const auto mean = runXTool({"/usr/bin/convert", shot.string(), "-crop", "300x30+20+8",
                                    "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
        ASSERT_TRUE(mean);
        const bool dark = std::string_view(scheme) == "prefer-dark";
        if (dark) {
            EXPECT_LT(std::stod(*mean), 0.3) << "the header bar is not dark";
        } else {
            EXPECT_GT(std::stod(*mean), 0.7) << "the header bar is not light";
        }
        app.reset();
        service.reset();
    }
}

// A cache folder that cannot be used ends the web engine's helpers at
// once; the application moves its cache to a private folder, says so once,
// and comes up as usual.
TEST_F(WindowTest, anUnusableCacheFolderIsReplacedByAPrivateOne) {
    app.emplace(*home, kAcmeLaunch, std::vector<std::string>{"XDG_CACHE_HOME=/dev/null"});
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << app->log();
    const fs::path replacement = home->runtimeFolder() / "com.ruvotessro.Pellar/cache";
    EXPECT_EQ(app->countInLog("main() : The cache folder /dev/null cannot be used; using " +
                              replacement.string() + " instead."),
              1u)
        << app->log();
    EXPECT_TRUE(fs::is_directory(replacement));
    EXPECT_TRUE(app->running());
}

// Without a session bus a second start cannot hand itself to the running
// copy; it ends at once and brings nothing up. Once the first copy has
// gone, a start runs again.
TEST_F(WindowTest, withoutASessionBusASecondStartEndsWhileACopyRuns) {
    const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS"};
    app.emplace(*home, kAcmeLaunch, noBus);
    ASSERT_TRUE(app->window(60s)) << app->log();
    {
        RunningApp second(*home, kAcmeLaunch, noBus);
        EXPECT_EQ(second.waitForExit(30s), 0);
        EXPECT_NE(readWholeFile(home->home() / "early-output.txt").find("is already running"),
                  std::string::npos);
    }
    EXPECT_EQ(visibleWindows(app->pid()).size(), 1u);
    EXPECT_TRUE(app->running());

    app->terminate();
    app.emplace(*home, kAcmeLaunch, noBus);
    EXPECT_TRUE(app->window(60s)) << app->log();
}

TEST_F(WindowTest, anOutageShowsTheNoInternetPageAndItsEndBringsTheJoinPageBack) {
    service.setOutage(true);
    auto& running = start(kAcmeLaunch);
    ASSERT_TRUE(running.waitForLog(kNetTestLine, 60s)) << running.log();
    // The custom domain could not be asked for, so the data centre's own host
    // serves the join page; the token stays masked.
    const std::string host = DataCentres::webServerForCode("com");
    EXPECT_TRUE(running.waitForLog(
        std::string(kNetTestLine) + "https://" + host + "/join?pellar_token=<redacted>", 1s))
        << running.log();
    const auto offline = running.waitForPage(kNoInternetPage, 10s);
    ASSERT_TRUE(offline) << running.log();
    // The installed copy's own page.
    EXPECT_EQ(offline->address.rfind("file://" + (home->home() / "Applications/").string(), 0), 0u)
        << offline->address;
    // The monitor keeps probing the unreachable server and the window keeps
    // the no-internet page.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(pageEvents("loaded").empty());
    EXPECT_TRUE(running.waitForPage(kNoInternetPage, 0s));
    EXPECT_EQ(running.countInLog(kRestoredLine), 0u);
    // Start-up read the agent's version and tried the update check, which
    // the closed port refused before the service could record it.
    const std::size_t versionChecks = running.countInLog(kVersionCheck);
    EXPECT_GE(versionChecks, 1u);
    EXPECT_EQ(
        running.countInLog("ApiHandler::checkPellarUpdateWithCompletion : Check Update failed : "),
        1u)
        << running.log();
    EXPECT_TRUE(service.requestsTo(kCheckUpdatePath).empty());

    const std::int64_t back = nowMs();
    service.setOutage(false);
    const auto loaded = service.waitForPageEvent("loaded", 30s);
    ASSERT_TRUE(loaded) << running.log();
    EXPECT_EQ(loaded->host, host);
    EXPECT_TRUE(running.waitForLog(kRestoredLine, 30s)) << running.log();
    EXPECT_GT(running.countInLog(kVersionCheck), versionChecks) << running.log();
    // The second check, the first to reach the service.
    const auto checks = requestsSince(back, kCheckUpdatePath);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].queryValue("pellar_token"), kToken);
    EXPECT_TRUE(running.waitForPage("https://" + host + "/join", 5s));

    running.terminate();
    expectNoSecretInTheLog({kToken});
}

// Once the page has loaded, the monitoring stops, so an outage then changes
// nothing on screen until the customer reloads: the failed reload leads to
// the no-internet page, and the server's return to the join page.
TEST_F(WindowTest, aReloadDuringAnOutageShowsTheNoInternetPageUntilTheServerIsBack) {
    auto& running = start(kAcmeLaunch);
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << running.log();
    service.setOutage(true);
    ASSERT_TRUE(running.focus());
    running.key("ctrl+r");
    ASSERT_TRUE(running.waitForPage(kNoInternetPage, 20s)) << running.log();
    service.reset();
    service.setOutage(false);
    EXPECT_TRUE(service.waitForPageEvent("loaded", 30s)) << running.log();
    EXPECT_TRUE(running.waitForLog(kRestoredLine, 30s)) << running.log();
}

// An organisation with a domain of its own: a join without a data centre
// points the agent at the data centre's server, while the window keeps its
// own page for a reload and for the end of an outage.
TEST_F(WindowTest, afterAJoinTheWindowKeepsTheOrganisationsOwnPage) {
    const std::string key = "918273645";
    const std::string joinPage = "https://" + kAcmeHost + "/join?pellar_token=" + kToken;
    auto& running = start(kAcmeLaunch);
    const auto loaded = service.waitForPageEvent("loaded", 60s);
    ASSERT_TRUE(loaded) << running.log();
    ASSERT_EQ(loaded->host, kAcmeHost);
    ASSERT_TRUE(running.focus());
    running.type(key);
    running.key("Return");
    const auto sent = service.waitForPageEvent("join-sent", 30s);
    ASSERT_TRUE(sent) << running.log();
    EXPECT_EQ(sent->body.value("dc", nlohmann::json()), nlohmann::json());
    const auto reports = service.waitForAgentReports(1, 90s);
    ASSERT_EQ(reports.size(), 1u) << running.log();
    EXPECT_EQ(reports[0].webServerName, DataCentres::webServerForCode("com"));

    service.reset();
    ASSERT_TRUE(running.focus());
    running.key("ctrl+r");
    const auto reloaded = service.waitForPageEvent("loaded", 30s);
    ASSERT_TRUE(reloaded) << running.log();
    EXPECT_EQ(reloaded->host, kAcmeHost);

    service.setOutage(true);
    running.key("ctrl+r");
    ASSERT_TRUE(running.waitForPage(kNoInternetPage, 20s)) << running.log();
    service.reset();
    service.setOutage(false);
    const auto restored = service.waitForPageEvent("loaded", 30s);
    ASSERT_TRUE(restored) << running.log();
    EXPECT_EQ(restored->host, kAcmeHost);
    const auto shown = running.waitForPage("/join", 10s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->address, joinPage);
}

TEST_F(WindowTest, aJoinPageFromAnUnknownAuthorityIsRefused) {
    const std::string host = TestWorld::untrustedHost();
    const std::string developerCode = host.substr(0, host.find('.'));
    auto& running = start({"-DC", developerCode, "-pathForPellar", "join"});
    EXPECT_TRUE(running.waitForLog(kTrustFailedLine, 60s)) << running.log();
    EXPECT_TRUE(running.waitForLog(std::string(kNetTestLine) + "https://" + host + "/join", 10s))
        << running.log();
    EXPECT_TRUE(running.waitForPage(kNoInternetPage, 10s)) << running.log();
    EXPECT_TRUE(service.requestsTo("/join").empty());
    EXPECT_TRUE(pageEvents("loaded").empty());
}

// The web view demands TLS 1.2 as the application's own client does: the
// handshake with a server stuck on 1.1 fails, so the join page's address,
// token and all, never goes out.
TEST_F(WindowTest, aJoinPageFromAServerOfferingOnlyTls11IsRefusedWithTheTokenUnsent) {
    const std::string host = TestWorld::legacyTlsHost();
    const std::string developerCode = host.substr(0, host.find('.'));
    auto& running = start({"-DC", developerCode, "-PellarToken", kToken, "-pathForPellar", "join"});
    EXPECT_TRUE(running.waitForLog(std::string(kNetTestLine) + "https://" + host + "/join", 60s))
        << running.log();
    EXPECT_TRUE(running.waitForPage(kNoInternetPage, 10s)) << running.log();
    for (const auto& request : service.requests()) {
        EXPECT_NE(request.host, host) << request.target;
        EXPECT_EQ(request.target.find(kToken), std::string::npos) << request.target;
    }
}

// A join page that redirects to plain http is not followed: the token would
// go out in the clear.
TEST_F(WindowTest, aJoinPageRedirectedToPlainHttpIsNotFollowed) {
    service.script(
        {.path = "/join",
         .host = kAcmeHost,
         .status = 302,
         .headers = {{"Location", "http://" + kAcmeHost + "/join?pellar_token=" + kToken}}});
    auto& running = start(kAcmeLaunch);
    ASSERT_TRUE(service.waitForRequest("/join", 60s)) << running.log();
    // The refused redirect is a failed load: the window goes offline and
    // probes, and the probe's own request is the next thing to arrive.
    EXPECT_TRUE(running.waitForPage(kNoInternetPage, 30s)) << running.log();
    EXPECT_TRUE(service.waitForRequests("/join", 2, 30s).size() >= 2) << running.log();
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.scheme, "https") << request.host << request.target;
    }
    EXPECT_TRUE(pageEvents("loaded").empty());
}

// Without a token the join page address carries no query of its own, so the
// links page reads its click instruction unchanged.
std::vector<std::string> linksPageClicking(std::string_view element) {
    return {"-DC", "dev", "-pathForPellar", "_test/links?click=" + std::string(element)};
}

// The engine puts every address in its canonical form before the window
// sees it, and a scheme's canonical form is lower case (schemes do not
// depend on case), so a link written in capitals is the same deep link.
TEST_F(WindowTest, aDeepLinkInAnyCaseGoesToTheDesktopsHandlerForItsScheme) {
    for (const char* element : {"ruvojoin", "ruvojoin-capitals"}) {
        SCOPED_TRACE(element);
        home.emplace();
        const fs::path opened = home->registerSchemeHandler("ruvojoin");
        auto& running = start(linksPageClicking(element));
        ASSERT_TRUE(running.waitForLog(kDeepLinkLine, 60s)) << running.log();
        for (int i = 0; i < 100 && readWholeFile(opened).empty(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(readWholeFile(opened), "ruvojoin://join?key=123456789\n");
        // Handed on, not loaded: the window stays on the links page.
        std::this_thread::sleep_for(1s);
        const auto shown = running.shownPage();
        ASSERT_TRUE(shown);
        EXPECT_NE(shown->address.find("/_test/links"), std::string::npos) << shown->address;
        EXPECT_EQ(running.countInLog(kNetTestLine), 0u) << running.log();
        EXPECT_EQ(pageEvents("links-loaded").size(), 1u);
        app.reset();
        service.reset();
    }
}

// The address set by the page's own script is cancelled and not handed on,
// so the window stays on the links page.
TEST_F(WindowTest, aDeepLinkSetByScriptIsNotHandedOn) {
    const fs::path opened = home->registerSchemeHandler("ruvojoin");
    auto& running = start(linksPageClicking("ruvojoin-script"));
    ASSERT_TRUE(service.waitForPageEvent("links-loaded", 60s)) << running.log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(running.countInLog(kDeepLinkLine), 0u) << running.log();
    EXPECT_FALSE(fs::exists(opened)) << readWholeFile(opened);
    const auto shown = running.shownPage();
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->address.find("/_test/links?click=ruvojoin-script"), std::string::npos)
        << shown->address;
}

TEST_F(WindowTest, withoutConfigurationTheMisconfigurationPageShowsAndNothingIsProbed) {
    auto& running = start({});
    ASSERT_TRUE(running.waitForLog(kCriticalLine, 60s)) << running.log();
    EXPECT_TRUE(running.waitForPage(kMisconfigurationPage, 10s));
    // Longer than two probe intervals.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(running.waitForPage(kMisconfigurationPage, 0s));
    EXPECT_EQ(running.countInLog(kNetTestLine), 0u) << running.log();
    // Only the service's interface and its downloads are asked for.
    for (const auto& request : service.requests()) {
        const bool page =
            request.path.rfind("/api/", 0) != 0 && request.path.rfind("/agent/", 0) != 0;
        EXPECT_FALSE(page) << "a request for a page: " << request.host << request.target;
    }
    EXPECT_TRUE(service.pageEvents().empty());
    // Start-up still reads the agent's version and asks for an update.
    EXPECT_GE(running.countInLog(kVersionCheck), 1u);
    EXPECT_FALSE(service.requestsTo(kCheckUpdatePath).empty());
}

// The example an administrator copies from the misconfiguration page, as
// the system-wide file the page names, is all the application needs; the
// README shows the same one.
TEST_F(WindowTest, theMisconfigurationPagesExampleSetsTheApplicationUp) {
    const std::string page =
        readWholeFile(AppWorld::builtBundle() / "Contents/Resources/MisconfigurationPage.html");
    const std::string opening = "<pre id=\"example\"><code>";
    const auto from = page.find(opening);
    ASSERT_NE(from, std::string::npos);
    const auto end = page.find("</code></pre>", from);
    std::string example = page.substr(from + opening.size(), end - from - opening.size());
    for (const auto& [entity, character] :
         {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (auto at = example.find(entity); at != std::string::npos;
             at = example.find(entity, at + 1)) {
            example.replace(at, entity.size(), character);
        }
    }
    EXPECT_NE(readWholeFile(RUVO_SOURCE_DIR "/README.md").find(example), std::string::npos)
        << "the README's example differs from the page's:\n"
        << example;
    writeWholeFile("/etc/xdg/" RUVO_APP_ID ".plist", example);

    auto& running = start({});
    const auto shown = running.waitForPage("/join?pellar_token=TOKEN", 60s);
    ASSERT_TRUE(shown) << running.log();
    EXPECT_EQ(shown->address,
              "https://" + DataCentres::webServerForCode("eu") + "/join?pellar_token=TOKEN");
}

TEST_F(WindowTest, aPageFromAnotherOriginCannotUseTheBridge) {
    auto& running = start({"-DC", "dev", "-pathForPellar", "_test/links?click=foreign"});
    ASSERT_TRUE(service.waitForPageEvent("links-loaded", 60s)) << running.log();
    const std::string preferences = readWholeFile(home->userPreferences());
    ASSERT_FALSE(preferences.empty());

    const auto done = service.waitForPageEvent("foreign-done", 60s);
    ASSERT_TRUE(done) << running.log();
    EXPECT_NE(done->host, "dev." + DataCentres::developmentDomain());
    const auto shown = running.shownPage();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->address, "https://" + done->host + "/_test/foreign");
    // Every message the page posted was dropped, one line each.
    const auto posted = done->body.value("posted", nlohmann::json::array());
    EXPECT_GE(posted.size(), 10u);
    EXPECT_EQ(running.countInLog("\" from an untrusted sender: "), posted.size()) << running.log();
    EXPECT_EQ(done->body.value("received", nlohmann::json::array()), nlohmann::json::array());
    running.terminate();

    EXPECT_EQ(readWholeFile(home->userPreferences()), preferences);
    EXPECT_FALSE(fs::exists(home->joinDetailsFile()));
    EXPECT_FALSE(fs::exists(home->proxySettingsFile()));
}

// A run that handles every kind of secret: the deployment token, proxy
// settings with a password, a support request's digest and the session key
// of that request, all entered with the keyboard as a customer would.
TEST_F(WindowTest, noSecretStandsInTheLogInTheClear) {
    const std::string password = "pr0xy-Pa55word";
    const std::string requestKey = "RQ-4417-93";
    auto& running = start(kAcmeLaunch);
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << running.log();
    ASSERT_TRUE(running.focus());

    // From the session key's field to the connection settings, past the
    // e-mail, the data centre, the join button, the request switch and the
    // closed details panel.
    running.key("Tab Tab Tab Tab Tab Tab Return");
    running.key("Tab");
    running.type("proxy.example.test");
    running.key("Tab");
    running.type("3128");
    running.key("Tab space Tab");
    running.type("ann");
    running.key("Tab");
    running.type(password);
    running.key("Return");
    const auto proxy = service.waitForPageEvent("proxy-details-sent", 20s);
    ASSERT_TRUE(proxy) << running.log();
    EXPECT_EQ(proxy->body.value("authRequired", false), true);

    // The request flow: the digest of a new request, then the key the
    // technician gives for it. Back from the password past the user name,
    // the check box, the port, the proxy server and both panels' headings to
    // the request switch.
    running.key("shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab Return");
    running.type("The printer does not print.");
    running.key("Tab Return");
    const auto digest = service.waitForPageEvent("digest-sent", 20s);
    ASSERT_TRUE(digest) << running.log();
    running.type(requestKey);
    running.key("Return");
    ASSERT_TRUE(service.waitForPageEvent("request-key-sent", 20s)) << running.log();
    const auto reports = service.waitForAgentReports(1, 90s);
    ASSERT_EQ(reports.size(), 1u) << running.log();
    EXPECT_EQ(reports[0].sessionKey, requestKey);
    EXPECT_EQ(reports[0].proxySettings.value("Password", ""), password);

    running.terminate();
    expectNoSecretInTheLog({kToken, password, digest->body.value("digest", "?"), requestKey});
}

// A session bus with no Secret Service on it, as many desktops and minimal
// installations have.
class BusWithoutKeyring {
public:
    BusWithoutKeyring() {
        const std::string socket = (folder_ / "bus").string();
        daemon_ = fork();
        if (daemon_ == 0) {
            execl("/usr/bin/dbus-daemon", "dbus-daemon",
                  "--config-file=" RUVO_SOURCE_DIR "/tests/support/private-session-bus.conf",
                  ("--address=unix:path=" + socket).c_str(), "--nofork", "--nopidfile",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        address_ = "unix:path=" + socket;
    }
    ~BusWithoutKeyring() {
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
    }
    BusWithoutKeyring(const BusWithoutKeyring&) = delete;
    BusWithoutKeyring& operator=(const BusWithoutKeyring&) = delete;

    std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

private:
    TempFolder folder_;
    pid_t daemon_ = -1;
    std::string address_;
};

// Without a keyring the password the customer just typed still reaches the
// agent in the same run, and the run says it cannot be kept for later.
TEST_F(WindowTest, aProxyPasswordReachesTheAgentWithoutAKeyring) {
    const std::string key = "918273645";
    const std::string password = "n0-Keyring-pw";
    const BusWithoutKeyring bus;
    app.emplace(*home, kAcmeLaunch, std::vector<std::string>{bus.environment()});
    auto& running = *app;
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << running.log();
    ASSERT_TRUE(running.focus());

    // The key first, then the connection settings as in the test above,
    // then back past the request switch to the join button.
    running.type(key);
    running.key("Tab Tab Tab Tab Tab Tab Return");
    running.key("Tab");
    running.type("proxy.example.test");
    running.key("Tab");
    running.type("3128");
    running.key("Tab space Tab");
    running.type("ann");
    running.key("Tab");
    running.type(password);
    running.key("Return");
    ASSERT_TRUE(service.waitForPageEvent("proxy-details-sent", 20s)) << running.log();
    running.key(
        "shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab Return");
    const auto sent = service.waitForPageEvent("join-sent", 30s);
    ASSERT_TRUE(sent) << running.log();
    EXPECT_EQ(sent->body.value("sessionKey", ""), key);

    const auto reports = service.waitForAgentReports(1, 90s);
    ASSERT_EQ(reports.size(), 1u) << running.log();
    EXPECT_EQ(reports[0].sessionKey, key);
    EXPECT_EQ(reports[0].proxySettings, (nlohmann::json{{"ProxyIpAddress", "proxy.example.test"},
                                                        {"ProxyServerPort", 3128},
                                                        {"UserName", "ann"},
                                                        {"Password", password}}))
        << running.log();
    EXPECT_EQ(running.countInLog("the proxy password is used in this run only and cannot be "
                                 "remembered for later runs."),
              1u)
        << running.log();
    running.terminate();
    EXPECT_EQ(readWholeFile(home->userPreferences()).find(password), std::string::npos);
    expectNoSecretInTheLog({kToken, password, key});
}

struct EndingCase {
    const char* keys;
    bool replaces;
};

TEST_F(WindowTest, onlyClosingTheWindowPutsTheStagedUpdateInPlace) {
    const std::string builtVersion = TestBundles::versionOf(AppWorld::builtBundle()).value_or("");
    ASSERT_NE(builtVersion, Fixtures::pellarVersion());
    for (const EndingCase& ending : {EndingCase{"ctrl+q", false}, EndingCase{"ctrl+w", true}}) {
        SCOPED_TRACE(ending.keys);
        home.emplace();
        auto& running = start(kAcmeLaunch);
        ASSERT_TRUE(running.waitForLog(kStagedLine, 90s)) << running.log();
        ASSERT_TRUE(running.window(30s));
        running.focus();
        running.key(ending.keys);
        ASSERT_EQ(running.waitForExit(60s), 0) << running.log();
        EXPECT_EQ(TestBundles::versionOf(home->bundle()),
                  ending.replaces ? Fixtures::pellarVersion() : builtVersion)
            << running.log();
        // The whole bundle, not only its version: the signed update, or the
        // installed copy untouched.
        const fs::path expected =
            ending.replaces ? Fixtures::pellarBundle() : AppWorld::builtBundle();
        EXPECT_TRUE(TestBundles::sameContent(TestBundles::snapshot(home->bundle()),
                                             TestBundles::snapshot(expected)));
        expectNoSecretInTheLog({kToken});
        app.reset();
        service.reset();
    }
}

}  // namespace
