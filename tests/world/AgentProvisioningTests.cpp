// A join's agent provisioning from the agent-update request to the running
// agent, through the stand-in service, the real disk-image tool, the
// signature check with the test key and the real session bus. The stand-in
// agent reports what it found to the service, so the hand-over is checked
// from the far side.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentLaunchArguments.h"
#include "ApiHandler.h"
#include "Bundle.h"
#include "DiskImage.h"
#include "DownloadFiles.h"
#include "Files.h"
#include "Fixtures.h"
#include "Format.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "MainContext.h"
#include "PassProcess.h"
#include "Paths.h"
#include "RuvoAppUpgrader.h"
#include "RuvoDmgDownloader.h"
#include "Services.h"
#include "SessionBus.h"
#include "SessionDetails.h"
#include "StandinService.h"
#include "SystemVersion.h"
#include "TempFolder.h"
#include "TestServices.h"
#include "VolumeCopy.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kHost = "pellar.ruvotessro.com";
constexpr const char* kSessionKey = "918273645";
constexpr const char* kEmail = "pat@example.test";
// The last five are copied after the first, and "extras_mac" is the last; the log checks below
// depend on these two ends of the list.
const std::vector<std::string> kCompanions{"RuvoCrashDetector", "TessroUserHandler", "RTPreLogin",
                                           "RuvoPingAgent",     "CommandRelay",      "extras_mac"};

// Lets a unique_ptr hold a GObject. unique_ptr does not call its deleter for a null pointer, which
// g_object_unref would complain about.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// One home for the whole binary: an agent that still runs from an earlier
// test takes a later start itself and reads the join details from its own
// home, which must be this one.
class SharedHome : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>();
        home_ = std::make_unique<ScopedHome>(folder_->path());
        // Set in this process, so the agents started later inherit it.
        setenv("RUVO_STANDIN_AGENT_LINGER_MS", "1500", 1);
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        ASSERT_TRUE(
            installApplicationServicesWith(platform::makeDiskImageTool(RUVO_DISKIMAGE_TOOL)));
    }
    void TearDown() override {
        // The home is given back before the folder it points to is released.
        home_.reset();
        folder_.reset();
    }

private:
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<ScopedHome> home_;
};

// Registered during static initialisation, before any test runs. The test framework takes
// ownership and deletes the object, so this pointer must not be used to free it.
const auto* const kSharedHome = ::testing::AddGlobalTestEnvironment(new SharedHome);

// Another connection on the session bus, as a listening desktop process.
class StatusListener {
public:
    StatusListener() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // The constructor cannot report failure. It leaves subscription_ at 0, which connected()
        // turns into false and the fixture's SetUp into a failed assertion.
        if (address == nullptr) {
            return;
        }
        // Opens a private connection instead of the process's shared one, so a signal has to
        // travel over the bus to arrive here. The message-bus flag makes GIO introduce itself to
        // the bus, without which the bus would not route messages to it.
        connection_.reset(g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        if (!connection_) {
            return;
        }
        // No sender is given, so a matching signal from any process counts, including agents and
        // pass runners. The callback holds a bare pointer to this object and runs only while the
        // main context of the subscribing thread is being run.
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_.get(), nullptr, platform::kSessionStatusInterface,
            platform::kSessionStatusSignal, platform::kSessionStatusObjectPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
        // A round trip makes sure the bus holds the match rule.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }
    ~StatusListener() {
        // Must happen while connection_ is still alive; the member is released only after this
        // body. Otherwise a late signal could reach a listener that is gone.
        if (subscription_ != 0) {
            g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
        }
    }

    bool connected() const { return subscription_ != 0; }

    // The statuses received, after letting the bus deliver for `settle`.
    std::vector<int> statuses(std::chrono::milliseconds settle) {
        // Returns from the first wait as soon as a status arrives, then listens for another 100 ms
        // so that an unwanted second one is seen too. When none comes, the call takes the full
        // settle time plus 100 ms.
        platform::runMainContextUntil([this] { return !statuses_.empty(); }, settle);
        platform::runMainContextUntil([] { return false; }, 100ms);
        return statuses_;
    }

private:
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        auto& listener = *static_cast<StatusListener*>(data);
        // Stays at -1 if the signal has another type or holds no "status" entry. The value is
        // recorded all the same, so a malformed signal makes a test fail instead of going
        // unnoticed.
        gint32 status = -1;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
            GVariant* entries = g_variant_get_child_value(parameters, 0);
            g_variant_lookup(entries, "status", "i", &status);
            g_variant_unref(entries);
        }
        listener.statuses_.push_back(status);
    }

    std::unique_ptr<GDBusConnection, GObjectUnref> connection_;
    guint subscription_ = 0;
    std::vector<int> statuses_;
};

// Gives 0 for a missing path without recording a failure, so a comparison with the expected mode
// fails by itself.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A signed fixture agent, as an earlier install would have left it.
void installAgent(const fs::path& from = Fixtures::agentBundle()) {
    // Links are copied as links, so the installed bundle has the same structure that was signed.
    // The destination's parent folder must already exist, which SetUp sees to.
    fs::copy(from, RuvoAppUpgrader::installedAgentPath(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::optional<std::string> installedVersion() {
    const auto bundle = platform::Bundle::atPath(RuvoAppUpgrader::installedAgentPath());
    return bundle ? bundle->shortVersion() : std::nullopt;
}

// What the volumes folder holds besides the disk-image tool's records.
std::vector<std::string> volumeEntries() {
    std::vector<std::string> names;
    std::error_code error;
    // If the folder cannot be opened, the error is set and the loop does not start, so a volumes
    // folder that was never made counts as empty.
    for (fs::directory_iterator it(platform::Paths::volumesFolder(), error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().filename() != ".ruvo-diskimage") {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

// Copies under their partial names in a folder.
std::vector<std::string> partialCopies(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // Looks for the marker anywhere in the name, since it stands between the item's name and
        // the identity of the copying process.
        if (name.find(platform::kPartialCopyMarker) != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

// The downloads in the client's folder, finished or not.
std::vector<std::string> downloadFiles() {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(platform::downloadsFolderPath(), error), end;
         !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::uintmax_t downloadedBytes() {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (fs::directory_iterator it(platform::downloadsFolderPath(), error), end;
         !error && it != end; it.increment(error)) {
        bytes += fs::file_size(it->path(), error);
    }
    return bytes;
}

// Position of the first line that contains the fragment, or -1 if there is none. Comparing
// positions shows the order of events in the log.
std::ptrdiff_t lineIndex(const std::vector<std::string>& lines, const std::string& fragment) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(fragment) != std::string::npos;
    });
    return found == lines.end() ? -1 : found - lines.begin();
}

class AgentProvisioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        // Created only after the two requirements above have passed, which is why the member is an
        // optional.
        standin_.emplace(StandinService::fromEnvironment());
        // The service outlives a single test, so recorded requests, agent reports and scripted
        // answers from an earlier one have to go.
        standin_->reset();
        const fs::path folder = RuvoAppUpgrader::agentSupportFolder();
        // Starts every test without the agent and companions that an earlier test installed.
        fs::remove_all(folder);
        fs::create_directories(folder);

        // The session is one object for the whole process. Each field is set again because tests
        // change some of them: one leaves a download address behind, another a different session
        // key.
        auto& session = SessionDetails::getInstance();
        session.setWebServerName(kHost);
        session.setDcName("US");
        session.setSessionKey(kSessionKey);
        session.setName(kEmail);
        session.setPellarToken(std::string(StandinOrganisations::kNoCustomDomainToken));
        session.setCustomDomainEnabled("false");
        session.setIsUpdateNeeded(false);
        session.setCdnUrl(std::nullopt);
        session.setIsCdnAvailable(false);
        // The listener is a member and so is connected before SetUp runs; no signal of the test
        // itself can come too early for it.
        ASSERT_TRUE(listener_.connected()) << "no session bus";
    }

    const StandinService& standin() const { return *standin_; }

    // A join as the bridge runs it: the agent-update request and, when the
    // service answered, the upgrader's decision on the callback thread.
    // Returns once the whole pass has ended.
    bool join() {
        // Looks up the installed agent first, because the request that follows sends its version
        // as agent_version.
        RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();
        // Written on the callback thread and read here. Capturing it by reference is sound only
        // because the wait below does not return before the callbacks have ended.
        std::atomic<bool> answered{false};
        ApiHandler::getInstance().checkRuvoTessroUpdateWithCompletion([&](bool ok) {
            // Records only that the service answered. It stays true when the download or the
            // installation fails afterwards, so tests of failing images still expect join() to
            // return true.
            answered = ok;
            if (ok) {
                RuvoAppUpgrader::getInstance().ruvoAppUpdater();
            }
        });
        platform::applicationServices().http.waitForPendingRequests();
        return answered;
    }

    // Replaces the service's usual answer with one that asks for an update from the given address.
    // Call it before join().
    void answerUpdateNeededFrom(const std::string& downloadUrl) {
        standin().script(
            {.path = "/api/v2/agent/check_update",
             .body = nlohmann::json{{"representation",
                                     {{"AGENT",
                                       {{"update_needed", true}, {"download_url", downloadUrl}}}}}}
                         .dump()});
    }

    // No image, nothing attached under any name, no partial copy.
    static void expectPassCleanedUp() {
        EXPECT_FALSE(fs::exists(RuvoDmgDownloader::downloadedImagePath()));
        // Comparing with an empty list, instead of only testing for emptiness, prints the names
        // that were left behind.
        EXPECT_EQ(volumeEntries(), std::vector<std::string>{}) << "still attached";
        EXPECT_EQ(partialCopies(RuvoAppUpgrader::agentSupportFolder()), std::vector<std::string>{});
    }

    // The values come from the agent's own report, so they show what it received and read, not
    // merely what was written for it.
    void expectReportOfThisJoin(const AgentReport& report) {
        EXPECT_EQ(report.arguments, kAgentLaunchArguments);
        EXPECT_EQ(report.sessionKey, kSessionKey);
        EXPECT_EQ(report.email, kEmail);
        EXPECT_EQ(report.webServerName, kHost);
        EXPECT_EQ(report.dc, "US");
        EXPECT_EQ(report.pellarToken, std::string(StandinOrganisations::kNoCustomDomainToken));
        EXPECT_EQ(report.isCustomDomain, "false");
        EXPECT_EQ(report.cPlugin, "true");
        // The file holds the session key and the token, so only its owner may read it.
        EXPECT_EQ(report.joinFileMode, "0600");
        EXPECT_TRUE(report.joinFileWellFormed);
    }

    StatusListener listener_;

private:
    std::optional<StandinService> standin_;
};

TEST_F(AgentProvisioningTest, currentAgentIsLaunchedWithItsArgumentsWithoutADownload) {
    installAgent();
    // Leaves the details of another join, readable by everyone. The test then needs both a rewrite
    // with this join's key and a change of mode to 0600; writing into the old file alone would
    // keep 0644.
    writeWholeFile(RuvoAppUpgrader::joinDetailsPath(), "RUVO_MEETING_IND\n&key=111111111&");
    ::chmod(RuvoAppUpgrader::joinDetailsPath().c_str(), 0644);
    LogCapture log;

    ASSERT_TRUE(join()) << log.text();

    const auto check = standin().requestsTo("/api/v2/agent/check_update");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check.front().query,
              "agent_version=" + Fixtures::agentVersion() + "&agent=mac%20arm64");
    const auto reports = standin().waitForAgentReports(1, 10s);
    ASSERT_EQ(reports.size(), 1u) << log.text();
    // Checks the session key as well, so an agent that read the old join file would be caught.
    expectReportOfThisJoin(reports.front());
    EXPECT_EQ(modeOf(RuvoAppUpgrader::joinDetailsPath()), 0600u);

    // The installed version is the one the service offers, so the image must not be requested at
    // all.
    EXPECT_TRUE(standin().requestsTo("/agent/RuvoMac.dmg").empty());
    EXPECT_EQ(installedVersion(), Fixtures::agentVersion());
    EXPECT_TRUE(log.contains(" : This mac has latest Ruvo App")) << log.text();
    EXPECT_TRUE(log.contains(" : LaunchApplication: Ruvo.app launched successfully with args : "))
        << log.text();
    // The session key belongs in the join file and must not appear in the log, even where the
    // launch arguments are logged.
    EXPECT_FALSE(log.contains(kSessionKey));
    EXPECT_TRUE(listener_.statuses(300ms).empty());
}

// A bundle that fails its signature is no agent: its version is never
// sent, and it is never launched.
TEST_F(AgentProvisioningTest, installedAgentThatFailsItsSignatureCountsAsNoneAndIsReplaced) {
    installAgent(Fixtures::previousAgentBundle());
    const fs::path resource =
        fs::path(RuvoAppUpgrader::installedAgentPath()) / "Contents/Resources";
    // An added file breaks the signature without touching any signed one. The bundle's version can
    // still be read, so only the signature check can explain the 0 that is sent.
    writeWholeFile(resource / "planted.conf", "not signed\n");
    LogCapture log;

    ASSERT_TRUE(join()) << log.text();

    const auto check = standin().requestsTo("/api/v2/agent/check_update");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check.front().query, "agent_version=0&agent=mac%20arm64");
    EXPECT_TRUE(log.contains(" failed its signature check : ")) << log.text();
    const auto reports = standin().waitForAgentReports(1, 10s);
    ASSERT_EQ(reports.size(), 1u) << log.text();
    EXPECT_EQ(reports.front().bundleVersion, Fixtures::agentVersion());
    // The planted file is gone, so the old bundle was replaced as a whole and not merged with the
    // new one.
    EXPECT_FALSE(fs::exists(resource / "planted.conf"));
}

TEST_F(AgentProvisioningTest, installedAgentThatFailsItsSignatureIsRemovedNotLaunched) {
    installAgent();
    const fs::path resource =
        fs::path(RuvoAppUpgrader::installedAgentPath()) / "Contents/Resources";
    writeWholeFile(resource / "planted.conf", "not signed\n");
    // The service says the agent is current, whatever the version sent.
    standin().script({.path = "/api/v2/agent/check_update",
                      .body = R"({"representation":{"AGENT":{"update_needed":false}}})"});
    LogCapture log;

    ASSERT_TRUE(join()) << log.text();

    // The absence of a launch can only be shown by waiting; 1500 ms is the time a wrongly started
    // agent gets to report.
    EXPECT_TRUE(standin().waitForAgentReports(1, 1500ms).empty()) << log.text();
    // symlink_status makes sure that nothing remains under this name, not even a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(RuvoAppUpgrader::installedAgentPath())));
    EXPECT_TRUE(standin().requestsTo("/agent/RuvoMac.dmg").empty());
    EXPECT_TRUE(log.contains(" failed its signature check, removed : ")) << log.text();
    EXPECT_FALSE(log.contains("launched successfully")) << log.text();
}

TEST_F(AgentProvisioningTest, staleAgentIsReplacedFromTheImageAndLaunchedBeforeItsCompanions) {
    installAgent(Fixtures::previousAgentBundle());
    // A companion from an earlier install stays as it is.
    const fs::path folder = RuvoAppUpgrader::agentSupportFolder();
    // The image contains a companion of the same name. The content differs, so the check below can
    // tell whether it was overwritten.
    writeWholeFile(folder / "RTPreLogin", "kept from before\n");
    LogCapture log;

    ASSERT_TRUE(join()) << log.text();

    const auto check = standin().requestsTo("/api/v2/agent/check_update");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check.front().query,
              "agent_version=" + Fixtures::previousAgentVersion() + "&agent=mac%20arm64");
    const auto downloads = standin().requestsTo("/agent/RuvoMac.dmg");
    ASSERT_EQ(downloads.size(), 1u);
    // Without an address from the service, the image is fetched from the session's own web server.
    EXPECT_EQ(downloads.front().host, kHost);
    const auto system = platform::SystemVersion::current();
    EXPECT_EQ(downloads.front().header("User-Agent"), system.nameAndVersion());

    const auto reports = standin().waitForAgentReports(1, 10s);
    ASSERT_EQ(reports.size(), 1u) << log.text();
    expectReportOfThisJoin(reports.front());
    EXPECT_EQ(installedVersion(), Fixtures::agentVersion());
    for (const auto& companion : kCompanions) {
        EXPECT_TRUE(fs::exists(folder / companion)) << companion;
    }
    EXPECT_EQ(readWholeFile(folder / "RTPreLogin"), "kept from before\n");
    // Compares a freshly copied companion with its source in the tree, so a truncated or mixed-up
    // copy fails even though the file exists.
    EXPECT_EQ(
        readWholeFile(folder / "CommandRelay"),
        readWholeFile(fs::path(RUVO_SOURCE_DIR) / "tools/standin-agent/companions/CommandRelay"));
    expectPassCleanedUp();

    const auto lines = log.messages();
    const auto removed = lineIndex(lines, " : Updated Ruvo App Version Available in Server..");
    const auto downloaded = lineIndex(lines, " : Download finished successfully");
    const auto copied = lineIndex(lines, " : Ruvo.app file copied");
    const auto launched = lineIndex(lines, " ruvo app file launched!");
    const auto firstCompanion = lineIndex(lines, " : RuvoCrashDetector file copied");
    const auto lastCompanion = lineIndex(lines, " :extras_mac file copied");
    // Only the first position is tested against -1. Each later one must be greater than the one
    // before it, so a missing line fails the chain as well. The order shows that the agent starts
    // before any companion is copied, so the user does not wait for those.
    EXPECT_TRUE(removed >= 0 && removed < downloaded && downloaded < copied && copied < launched &&
                launched < firstCompanion && firstCompanion < lastCompanion)
        << log.text();
    // The companion that was already there must not be copied, which the log shows apart from the
    // file's content.
    EXPECT_EQ(lineIndex(lines, "RTPreLogin file copied"), -1) << log.text();
    EXPECT_GE(lineIndex(lines, " : Dmg unmount task termination status : 0"), 0) << log.text();
    EXPECT_FALSE(log.contains(kSessionKey));
    EXPECT_TRUE(listener_.statuses(300ms).empty());
}

TEST_F(AgentProvisioningTest, machineWithoutAnAgentAsksForVersionZeroAndGetsOne) {
    LogCapture log;
    ASSERT_TRUE(join()) << log.text();

    const auto check = standin().requestsTo("/api/v2/agent/check_update");
    ASSERT_EQ(check.size(), 1u);
    // With no installed agent the version sent is 0, the same as for one that fails its signature.
    EXPECT_EQ(check.front().query, "agent_version=0&agent=mac%20arm64");
    EXPECT_TRUE(log.contains(" : Ruvo app not found, Setting app version to zero ( default) "))
        << log.text();
    EXPECT_EQ(standin().waitForAgentReports(1, 10s).size(), 1u) << log.text();
    EXPECT_EQ(installedVersion(), Fixtures::agentVersion());
    expectPassCleanedUp();
}

TEST_F(AgentProvisioningTest, downloadsFromTheServiceAddressWhenOneIsGiven) {
    // The added query is what tells this address from the default one, which has the same host and
    // path.
    const std::string address = Fixtures::agentImageUrl(kHost, {}) + "?edge=cdn-7";
    answerUpdateNeededFrom(address);
    LogCapture log;
    ASSERT_TRUE(join()) << log.text();

    EXPECT_EQ(SessionDetails::getInstance().cdnUrl(), address);
    const auto downloads = standin().requestsTo("/agent/RuvoMac.dmg");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads.front().query, "edge=cdn-7");
    // The line break in the fragment makes sure that the logged address ends there, with its query
    // complete and nothing after it.
    EXPECT_TRUE(log.contains(" : Ruvo Dmg Url : " + address + "\n")) << log.text();
    EXPECT_EQ(standin().waitForAgentReports(1, 10s).size(), 1u) << log.text();
}

TEST_F(AgentProvisioningTest, failedDownloadInstallsNothingAndIsNotRetried) {
    // The service breaks the connection off instead of answering, so this is a transport failure
    // and not an HTTP error.
    standin().script({.path = "/agent/RuvoMac.dmg", .drop = true});
    LogCapture log;
    ASSERT_TRUE(join()) << log.text();

    EXPECT_EQ(standin().requestsTo("/agent/RuvoMac.dmg").size(), 1u);
    EXPECT_TRUE(log.contains(" : Download failed! Error - ")) << log.text();
    EXPECT_TRUE(log.contains(" : Download failed! Whole Error - ")) << log.text();
    EXPECT_FALSE(fs::exists(RuvoAppUpgrader::installedAgentPath()));
    EXPECT_FALSE(fs::exists(RuvoDmgDownloader::downloadedImagePath()));
    // The join details were written before the download started.
    EXPECT_NE(readWholeFile(RuvoAppUpgrader::joinDetailsPath()).find("&key=918273645&"),
              std::string::npos);
}

// The fixture is already a test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second test base.
class BrokenAgentImage : public AgentProvisioningTest,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(BrokenAgentImage, launchesNothingKeepsNothingAndSignalsStatusZero) {
    answerUpdateNeededFrom(Fixtures::agentImageUrl(kHost, GetParam()));
    LogCapture log;
    ASSERT_TRUE(join()) << log.text();

    // The image was asked for exactly once, so the failure comes from this variant and not from a
    // request that was never made.
    EXPECT_EQ(standin().requestsTo("/agent/variants/" + GetParam() + "/RuvoMac.dmg").size(), 1u);
    EXPECT_TRUE(standin().waitForAgentReports(1, 1500ms).empty()) << log.text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(RuvoAppUpgrader::installedAgentPath())))
        << "the bundle was kept";
    // Companions are copied only after the agent has been launched, so a refused image must leave
    // none of them.
    for (const auto& companion : kCompanions) {
        EXPECT_FALSE(fs::exists(fs::path(RuvoAppUpgrader::agentSupportFolder()) / companion))
            << companion;
    }
    EXPECT_TRUE(log.contains("] ruvo app file not launched\n")) << log.text();
    EXPECT_FALSE(log.contains("launched successfully")) << log.text();
    expectPassCleanedUp();
    // Exactly one signal with status 0 is expected. The 3 seconds are an upper limit, since
    // statuses() stops waiting soon after the first one.
    EXPECT_EQ(listener_.statuses(3s), std::vector<int>{0});
}

// Called while the tests are being registered, before any SetUp, so it must not depend on the
// service or on the shared home.
std::vector<std::string> brokenVariants() {
    std::vector<std::string> variants = Fixtures::agentVariants();
    const auto& volumeVariants = Fixtures::agentVolumeVariants();
    variants.insert(variants.end(), volumeVariants.begin(), volumeVariants.end());
    // Belongs to neither fixture list but must lead to the same outcome as an image with damaged
    // contents.
    variants.push_back("not-found");
    return variants;
}

INSTANTIATE_TEST_SUITE_P(Variants, BrokenAgentImage, ::testing::ValuesIn(brokenVariants()),
                         [](const auto& variant) {
                             // Test names may hold only letters, digits and underscores, so the
                             // hyphens of the variant names are replaced.
                             std::string name = variant.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Where a pass in a process of its own is killed.
enum class KillPoint { Download, Mount, Copy, Launch };

// Agents started from the agent support folder that still run.
std::vector<pid_t> runningAgents() {
    std::vector<pid_t> pids;
    // Normalised as text, because the kernel reports executable paths without "." or doubled
    // slashes. Comparing only the beginning still finds an agent whose bundle has been deleted,
    // since the kernel merely appends a note to the path.
    const std::string folder = fs::path(RuvoAppUpgrader::agentSupportFolder()).lexically_normal();
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // In /proc the folders with purely numeric names are the processes. Skipping the others
        // also keeps the std::stol below from throwing.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Kept apart from the loop's own error. Links of other users' processes, or of ones that
        // have just ended, cannot be read, and that must not end the search.
        std::error_code linkError;
        const std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
        if (!linkError && exe.starts_with(folder)) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

// For tests that count the agents a join starts: an agent of an earlier test
// would take the start itself.
void waitForAgentsToEnd() {
    // Looks once and waits for each agent found. A failed ASSERT leaves only this function, so the
    // calling test goes on with its failure recorded.
    for (const pid_t pid : runningAgents()) {
        ASSERT_TRUE(waitForProcessEnd(pid, 30s)) << "agent " << pid << " still runs";
    }
}

class InterruptedAgentPass : public AgentProvisioningTest,
                             public ::testing::WithParamInterface<KillPoint> {
protected:
    void SetUp() override {
        AgentProvisioningTest::SetUp();
        // A skip inside the base SetUp returns only from that function. Without this check the
        // waiting would go on in a test that has already been skipped.
        if (!IsSkipped()) {
            waitForAgentsToEnd();
        }
    }

    // Holds the marker file in a folder of its own, so watching it is not disturbed by downloads
    // or copies.
    TempFolder markers;
};

// The killed pass fetched an older agent; the next join, in a new process,
// must run the agent of the image it fetched itself, from a volume its own
// mount attached, and use or leave nothing the killed one left.
TEST_P(InterruptedAgentPass, theNextJoinRunsTheAgentOfItsOwnImageAndLeavesNothingBehind) {
    // The older image makes the two passes distinguishable: if the second join used anything left
    // over, the reported version would be the old one.
    const std::string previous = "/agent/variants/previous/RuvoMac.dmg";
    answerUpdateNeededFrom(Fixtures::agentImageUrl(kHost, "previous"));
    if (GetParam() == KillPoint::Download) {
        // Slow enough that it is still arriving when it is killed.
        standin().script({.path = previous,
                          .bodyFile = Fixtures::agentImage("previous").string(),
                          .bytesPerSecond = 64 << 10});
    }
    const fs::path folder = RuvoAppUpgrader::agentSupportFolder();
    const fs::path marker = markers / "paused";
    // The watches are set up before the process starts, so nothing it makes early can be missed.
    FolderWatch downloads(platform::downloadsFolderPath());
    FolderWatch agentFolder(folder);
    FolderWatch markerFolder(markers.path());
    std::vector<std::string> environment;
    // The mounted state may pass too quickly to be caught from outside, so the runner is told to
    // stop there and to write the marker file when it does.
    if (GetParam() == KillPoint::Mount) {
        environment = {"RUVO_PASS_RUNNER_PAUSE=mount",
                       "RUVO_PASS_RUNNER_MARKER=" + marker.string()};
    }
    // The first pass needs its own process, because killing it must end it without any cleanup
    // while the test goes on.
    PassProcess runner({RUVO_PASS_RUNNER, "agent", kHost, kSessionKey, kEmail,
                        std::string(StandinOrganisations::kNoCustomDomainToken)},
                       environment);
    ASSERT_TRUE(runner.started());
    // Each branch waits for evidence that the pass has reached its point before killing it.
    // Killing after a fixed delay could hit another step.
    switch (GetParam()) {
        case KillPoint::Download:
            ASSERT_TRUE(downloads.waitFor([] { return downloadedBytes() > 0; }, 30s));
            runner.kill();
            break;
        case KillPoint::Mount:
            ASSERT_TRUE(markerFolder.waitFor([&] { return fs::exists(marker); }, 30s));
            // Makes sure there really is an abandoned mount for the next join to deal with;
            // otherwise the case would prove nothing.
            ASSERT_FALSE(volumeEntries().empty()) << "nothing was attached";
            runner.kill();
            break;
        case KillPoint::Copy:
            // Watching and killing are one call here, because the partial copy exists only briefly
            // before it gets its final name.
            ASSERT_TRUE(agentFolder.killWhenMade(
                runner, std::string(".Ruvo.app") + platform::kPartialCopyMarker, 30s));
            break;
        case KillPoint::Launch:
            // The report proves that the agent is running. Killing the runner then leaves the
            // agent alive, as it is a process of its own.
            ASSERT_EQ(standin().waitForAgentReports(1, 30s).size(), 1u);
            runner.kill();
            break;
    }
    // The older agent ends by itself; a later start would otherwise be
    // handed to it.
    waitForAgentsToEnd();
    // Comes after the older agent has ended, so its reports are dropped too. It also removes the
    // scripted answers, so the next join is offered the current image.
    standin().reset();

    // A new start of the application, then a join.
    platform::sweepAbandonedDownloads().ignore();
    LogCapture log;
    ASSERT_TRUE(join()) << log.text();

    const auto reports = standin().waitForAgentReports(1, 10s);
    ASSERT_EQ(reports.size(), 1u) << log.text();
    // "first" means that this agent was newly started and did not take over a start from one
    // already running.
    EXPECT_EQ(reports.front().start, "first");
    EXPECT_EQ(reports.front().bundleVersion, Fixtures::agentVersion()) << log.text();
    expectReportOfThisJoin(reports.front());
    expectPassCleanedUp();
    // The image the killed pass had begun to download must be gone as well, not only the one of
    // this join.
    EXPECT_EQ(downloadFiles(), std::vector<std::string>{});
    for (const auto& companion : kCompanions) {
        // Must hold for each kill point, so companions missing because of the interruption are
        // installed by the next join.
        EXPECT_TRUE(fs::exists(folder / companion)) << companion;
    }
    EXPECT_EQ(
        readWholeFile(folder / "CommandRelay"),
        readWholeFile(fs::path(RUVO_SOURCE_DIR) / "tools/standin-agent/companions/CommandRelay"));
    EXPECT_TRUE(listener_.statuses(300ms).empty());
}

INSTANTIATE_TEST_SUITE_P(KillPoints, InterruptedAgentPass,
                         ::testing::Values(KillPoint::Download, KillPoint::Mount, KillPoint::Copy,
                                           KillPoint::Launch),
                         [](const auto& point) {
                             switch (point.param) {
                                 case KillPoint::Download:
                                     return std::string("download");
                                 case KillPoint::Mount:
                                     return std::string("mount");
                                 case KillPoint::Copy:
                                     return std::string("copy");
                                 case KillPoint::Launch:
                                     return std::string("launch");
                             }
                             return std::string("unknown");
                         });

// A customer who clicks twice: the second join comes while the first one's
// agent is still downloading.
TEST_F(AgentProvisioningTest, twoQuickJoinsRunOneAgentWithTheLatestJoinsDetails) {
    waitForAgentsToEnd();
    const std::string secondKey = "918273646";
    // Slowed down so that the second join finds the first one's download under way. At 4 MiB a
    // second only about 210 kB arrive within the 50 ms between the joins.
    standin().script({.path = "/agent/RuvoMac.dmg",
                      .bodyFile = Fixtures::agentImage().string(),
                      .bytesPerSecond = 4 << 20});
    RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();
    // Counts answers from two callbacks, which run outside this thread. Both end before the wait
    // below returns, so the reference they hold stays valid.
    std::atomic<int> answered{0};
    const auto startJoin = [&answered] {
        ApiHandler::getInstance().checkRuvoTessroUpdateWithCompletion([&answered](bool ok) {
            if (ok) {
                ++answered;
                RuvoAppUpgrader::getInstance().ruvoAppUpdater();
            }
        });
    };
    LogCapture log;

    startJoin();
    // The second click, 50 ms after the first.
    std::this_thread::sleep_for(50ms);
    // Changed while the first pass is still running. The key differs only in its last digit, yet
    // the agent must end up with this one.
    SessionDetails::getInstance().setSessionKey(secondKey);
    startJoin();
    platform::applicationServices().http.waitForPendingRequests();

    EXPECT_EQ(answered, 2);
    // Both joins were told to update, but the second has to join the running download instead of
    // starting its own.
    EXPECT_EQ(standin().requestsTo("/agent/RuvoMac.dmg").size(), 1u) << log.text();
    // Waits for one report but may find two, since the second join may hand its details to the
    // agent already running. The checks below accept either.
    const auto reports = standin().waitForAgentReports(1, 10s);
    ASSERT_FALSE(reports.empty()) << log.text();
    // However many reports there are, only one may come from a new start; the others must carry
    // the same process id.
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const AgentReport& report) { return report.start == "first"; }),
              1);
    for (const auto& report : reports) {
        EXPECT_EQ(report.pid, reports.front().pid) << "a second agent ran";
    }
    // The last report decides, because an earlier one may still have carried the first join's key.
    EXPECT_EQ(reports.back().sessionKey, secondKey);
    EXPECT_EQ(readWholeFile(RuvoAppUpgrader::joinDetailsPath()).find("&key=" + secondKey + "&") !=
                  std::string::npos,
              true);
    // Sharing one pass must not look like a failure to the join that came second, so no status
    // signal may be sent.
    EXPECT_TRUE(listener_.statuses(500ms).empty()) << log.text();
    EXPECT_FALSE(log.contains("ruvo app file not launched")) << log.text();
    expectPassCleanedUp();
}

}  // namespace
