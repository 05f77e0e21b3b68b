// The uninstall command of the installed application, run from its menu
// action on the session bus and answered through its dialogs, with the
// real removal script in a throwaway home, and, as a plain user, with the
// real package installed for all users into private views of the system's
// trees and the real pkexec asking a real policy daemon, or none.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccessibilityBus.h"
#include "AppUnderTest.h"
#include "Files.h"
#include "Fixtures.h"
#include "PolicyDaemon.h"
#include "PrivateOverlay.h"
#include "Process.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "TestBundles.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

const std::vector<std::string> kAcmeLaunch = {
    "-DC", "com", "-PellarToken", std::string(StandinOrganisations::kAcmeToken), "-pathForPellar",
    "join"};
constexpr const char* kConfirmationTitle = "Uninstall Ruvo Tessro Pellar";
constexpr const char* kSuccessTitle = "Uninstall Complete";

// No newer version: an update being staged while the command runs is a
// case of its own, which the removal script's tests hold.
void answerNoUpdate(const StandinService& service) {
    service.script({.path = "/api/v1/customer_plugin/check_update",
                    .body = R"({"representation":{"update":false}})"});
}

// Activates the application's uninstall action the way a desktop shell's
// menu would, over the session bus. The call returns only once the command
// has ended (or the application has gone), so it runs on a thread of its own.
class MenuActivation {
public:
    MenuActivation()
        : thread_([this] {
              result_ = platform::runProcess(
                  {"/usr/bin/gdbus", "call", "--session", "--dest", "com.ruvotessro.Pellar",
                   "--object-path", "/com/ruvotessro/Pellar", "--method",
                   "org.gtk.Actions.Activate", "uninstallApp", "[]", "{}"},
                  platform::OutputHandling::CaptureWithErrors);
          }) {}
    ~MenuActivation() { finish(); }
    MenuActivation(const MenuActivation&) = delete;
    MenuActivation& operator=(const MenuActivation&) = delete;

    const platform::ProcessResult& finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return result_;
    }

private:
    platform::ProcessResult result_;
    std::thread thread_;
};

// The dialog whose title is `title`, focused and sent `keys`; false when it
// did not appear.
bool answerDialog(const std::string& title, const std::vector<std::string>& keys) {
    // A search fails outright when a window it walks goes meanwhile, as the
    // previous dialog's and the web view's do while this one comes up.
    std::optional<std::string> found;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((!found || found->empty()) && std::chrono::steady_clock::now() < deadline) {
        found = runXTool({"/usr/bin/timeout", "30", "/usr/bin/xdotool", "search", "--sync",
                          "--onlyvisible", "--name", "^" + title + "$"});
    }
    if (!found || found->empty()) {
        return false;
    }
    const std::string dialog = found->substr(0, found->find('\n'));
    runXTool({"/usr/bin/xdotool", "windowraise", dialog});
    runXTool({"/usr/bin/xdotool", "windowfocus", "--sync", dialog});
    // GTK sets its own focus once the window is mapped; keys sent before
    // that go nowhere.
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> command = {"/usr/bin/xdotool", "key", "--delay", "100"};
    command.insert(command.end(), keys.begin(), keys.end());
    return runXTool(command).has_value();
}

class UninstallCommandTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!TestWorld::inWorld()) {
            return;
        }
        // Whatever this machine has installed system-wide stays out of the
        // world: the command must see a user-level installation only.
        if (mount("tmpfs", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            FAIL() << "cannot mount a private /opt: " << std::strerror(errno);
        }
    }

    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        service.reset();
        answerNoUpdate(service);
        home.emplace();
        writeWholeFile(supportFolder() / "ruvojoindetails.conf", "session");
        writeWholeFile(stagingFolder() / "Ruvo Tessro Pellar.app/Contents/Info.plist", "staged");
        app.emplace(*home, kAcmeLaunch, environment);
        ASSERT_TRUE(app->window(60s)) << "the application showed no window";
        ASSERT_TRUE(app->waitForLog("RuvoAppUpgrader::ruvoAppVersionCheck", 30s)) << app->log();
    }

    void TearDown() override { app.reset(); }

    fs::path supportFolder() const {
        return home->dataHome() / "Application Support/RuvoMeetingNative";
    }
    fs::path stagingFolder() const {
        return home->dataHome() / "Application Support/RuvoPellarNativeFolder";
    }

    StandinService service = StandinService::fromEnvironment();
    std::optional<AppHome> home;
    std::vector<std::string> environment;
    std::optional<RunningApp> app;
};

// The application with a screen reader's view of it: an accessibility bus
// runs before it starts, and it is allowed to use it.
class AccessibleUninstallCommandTest : public UninstallCommandTest {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        bus.emplace();
        ASSERT_TRUE(bus->ready()) << "no accessibility bus";
        environment = {"NO_AT_BRIDGE"};
        UninstallCommandTest::SetUp();
    }

    void TearDown() override {
        UninstallCommandTest::TearDown();
        bus.reset();
    }

    std::optional<AccessibilityBus> bus;
};

// The confirmation's default answer is Cancel: Return there must not
// remove anything. Then the destructive button, one step back.
TEST_F(UninstallCommandTest, confirmedTheCommandRemovesEverythingAndTheApplicationQuits) {
    ASSERT_TRUE(fs::exists(home->userPreferences()));
    MenuActivation activation;
    ASSERT_TRUE(answerDialog(kConfirmationTitle, {"shift+Tab", "Return"}));
    ASSERT_TRUE(answerDialog(kSuccessTitle, {"Return"}));

    EXPECT_EQ(app->waitForExit(30s), 0);
    EXPECT_FALSE(fs::exists(home->bundle()));
    EXPECT_FALSE(fs::exists(home->userPreferences()));
    EXPECT_FALSE(fs::exists(supportFolder()));
    EXPECT_FALSE(fs::exists(stagingFolder()));
    EXPECT_FALSE(fs::exists(home->logFile().parent_path()));
    activation.finish();
    // Nothing put a staged copy back in place on the way out.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(home->bundle()));
}

TEST_F(UninstallCommandTest, cancelledTheCommandRemovesNothingAndTheApplicationStays) {
    for (const auto& keys :
         {std::vector<std::string>{"Escape"}, std::vector<std::string>{"Return"}}) {
        SCOPED_TRACE(keys.front());
        MenuActivation activation;
        ASSERT_TRUE(answerDialog(kConfirmationTitle, keys));
        const auto& call = activation.finish();
        EXPECT_EQ(call.terminationStatus, 0) << call.standardOutput << call.error;

        EXPECT_TRUE(app->running());
        EXPECT_TRUE(fs::exists(home->executable()));
        EXPECT_TRUE(fs::exists(home->userPreferences()));
        EXPECT_TRUE(fs::exists(supportFolder() / "ruvojoindetails.conf"));
        EXPECT_TRUE(fs::exists(stagingFolder()));
    }
}

// What a screen reader is told of the confirmation: a dialog named by its
// heading and described by its text, whose buttons are named once each by
// the text they show, with the safe answer holding the focus.
TEST_F(AccessibleUninstallCommandTest, theConfirmationReadsAsADialogWithOneNamePerButton) {
    using Node = AccessibilityBus::Node;
    MenuActivation activation;
    const auto nodes = bus->waitForTree(
        "ruvo-tessro-pellar",
        [](const Node& node) {
            return node.role == "push button" && node.focused && node.name == "Cancel";
        },
        30s);
    ASSERT_TRUE(nodes) << "no focused Cancel button on the accessibility bus";

    const Node* dialog = nullptr;
    for (const Node& node : *nodes) {
        if (node.depth == 0 && node.name == kConfirmationTitle) {
            dialog = &node;
        }
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->role == "dialog" || dialog->role == "alert") << dialog->role;
    EXPECT_EQ(dialog->description.rfind("This will completely remove Ruvo Tessro Pellar", 0), 0u)
        << dialog->description;
    // The row of buttons is there twice, side by side and stacked, for the
    // dialog to pick by its width; each button has one name either way.
    std::set<std::string> buttons;
    for (const Node& node : *nodes) {
        if (node.window == dialog->window && node.role == "push button") {
            buttons.insert(node.name);
        }
    }
    EXPECT_EQ(buttons, (std::set<std::string>{"Cancel", "Uninstall"}));

    ASSERT_TRUE(answerDialog(kConfirmationTitle, {"Escape"}));
    activation.finish();
    EXPECT_TRUE(app->running());
}

// dpkg's status of the package, empty when it knows none.
std::string packageStatus() {
    const auto query =
        platform::runProcess({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "ruvo-tessro-pellar"},
                             platform::OutputHandling::Capture);
    return query.terminationStatus == 0 ? query.standardOutput : "";
}

// The processes that run as `uid`.
std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        struct stat info {};
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            stat(entry.path().c_str(), &info) == 0 && info.st_uid == uid) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The files below `root` that were not there in `before`, leaving out the
// session's runtime folder and the graphics driver's shader cache, which
// serve every program, and the test's own record of the program's first
// output.
std::set<std::string> filesAddedBelow(const fs::path& root, const std::set<std::string>& before) {
    std::set<std::string> added;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (!before.contains(relative) && !entry.is_directory() && relative != "early-output.txt" &&
            relative.rfind("run/", 0) != 0 && relative.rfind(".cache/mesa_shader_cache/", 0) != 0) {
            added.insert(relative);
        }
    }
    return added;
}

std::set<std::string> entriesBelow(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(fs::relative(entry.path(), root).string());
    }
    return entries;
}

const fs::path kSystemBundle = "/opt/Ruvo Tessro Pellar.app";
// A plain user that every system has, so that the world's session bus,
// whose daemon sees only the machine's own password database, lets it in.
constexpr uid_t kCustomer = 65534;
constexpr const char* kCustomerName = "nobody";

void giveToCustomer(const fs::path& root) {
    ASSERT_EQ(lchown(root.c_str(), kCustomer, kCustomer), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(lchown(entry.path().c_str(), kCustomer, kCustomer), 0) << entry.path();
    }
}

const std::vector<std::string> kAsCustomer = {
    "/usr/bin/setpriv", "--reuid=" + std::to_string(kCustomer),
    "--regid=" + std::to_string(kCustomer), "--clear-groups", "--"};

// How the authorisation service answers the request for administrator
// rights, and what the command then shows.
struct AuthorisationCase {
    const char* name;
    // Absent: no policy daemon runs.
    std::optional<bool> allowed;
    const char* outcome;
};

void PrintTo(const AuthorisationCase& authorisation, std::ostream* out) {
    *out << authorisation.name;
}

// A plain user with the package installed for all users and a copy of
// their own runs the uninstall command from their copy.
class BothInstallationsTest : public testing::TestWithParam<AuthorisationCase> {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        if (geteuid() != 0) {
            GTEST_SKIP() << "installing the package and acting as another user need root";
        }
        if (!fs::exists(RUVO_DEB_PACKAGE)) {
            GTEST_SKIP() << "the build made no packages (target ruvo-packages)";
        }
        ASSERT_EQ(packageStatus(), "") << "the machine itself has the package";
        service.reset();
        answerNoUpdate(service);
        trees.emplace();
        home.emplace();
        const auto installed = platform::runProcess({"/usr/bin/dpkg", "-i", RUVO_DEB_PACKAGE},
                                                    platform::OutputHandling::CaptureWithErrors);
        ASSERT_EQ(installed.terminationStatus, 0) << installed.standardOutput;
        systemBundle = TestBundles::snapshot(kSystemBundle);

        const auto& authorisation = GetParam();
        daemon = authorisation.allowed
                     ? PolicyDaemon::answering(kCustomerName, *authorisation.allowed)
                     : PolicyDaemon::none();
        writeWholeFile(
            home->dataHome() / "Application Support/RuvoMeetingNative/ruvojoindetails.conf",
            "session");
        giveToCustomer(home->home());
        before = entriesBelow(home->home());
    }

    void TearDown() override {
        app.reset();
        for (const pid_t pid : processesOf(kCustomer)) {
            kill(pid, SIGKILL);
        }
        daemon.reset();
        trees.reset();
        if (!IsSkipped()) {
            EXPECT_EQ(packageStatus(), "") << "the machine's package database changed";
        }
    }

    StandinService service = StandinService::fromEnvironment();
    std::optional<PrivateSystemTrees> trees;
    std::optional<AppHome> home;
    std::unique_ptr<PolicyDaemon> daemon;
    std::optional<RunningApp> app;
    TestBundles::Snapshot systemBundle;
    std::set<std::string> before;
};

TEST_P(BothInstallationsTest, theUsersPartGoesAndTheSystemWidePartAsTheRightsAllow) {
    const auto& authorisation = GetParam();
    // The private copy of the script goes to a folder of this run's own.
    TempFolder temporary;
    giveToCustomer(temporary.path());
    app.emplace(*home, kAcmeLaunch, std::vector<std::string>{"TMPDIR=" + temporary.path().string()},
                kAsCustomer);
    ASSERT_TRUE(app->window(60s)) << "the application showed no window";
    ASSERT_TRUE(app->waitForPage("/join", 60s)) << app->log();
    ASSERT_TRUE(fs::exists(home->dataHome() / "com.ruvotessro.Pellar"))
        << "the web engine kept no data to remove";

    MenuActivation activation;
    ASSERT_TRUE(answerDialog(kConfirmationTitle, {"shift+Tab", "Return"}));
    ASSERT_TRUE(answerDialog(authorisation.outcome, {"Return"}))
        << "no \"" << authorisation.outcome << "\" alert\n"
        << app->log();
    EXPECT_EQ(app->waitForExit(30s), 0);
    activation.finish();
    // The web engine's helpers run as the user too: once they are gone,
    // nothing of the run can write into the home any more.
    for (int i = 0; i < 300 && !processesOf(kCustomer).empty(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(processesOf(kCustomer).empty());

    const auto left = filesAddedBelow(home->home(), before);
    EXPECT_TRUE(left.empty()) << "left in the home: " << testing::PrintToString(left);
    for (const auto& gone :
         {home->bundle(), home->userPreferences(), home->dataHome() / "com.ruvotessro.Pellar",
          home->home() / ".cache/com.ruvotessro.Pellar", home->dataHome() / "Application Support",
          home->dataHome() / "Logs"}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_TRUE(entriesBelow(temporary.path()).empty())
        << "the script's copy stayed: " << testing::PrintToString(entriesBelow(temporary.path()));

    if (authorisation.allowed.value_or(false)) {
        EXPECT_EQ(packageStatus().find(" installed"), std::string::npos) << packageStatus();
        EXPECT_FALSE(fs::exists(kSystemBundle));
    } else {
        EXPECT_EQ(packageStatus(), "install ok installed");
        EXPECT_EQ(TestBundles::snapshot(kSystemBundle), systemBundle);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Authorisation, BothInstallationsTest,
    testing::Values(AuthorisationCase{"rightsGiven", true, "Uninstall Complete"},
                    AuthorisationCase{"rightsRefused", false, "Uninstall Incomplete"},
                    AuthorisationCase{"noPolicyDaemon", std::nullopt, "Uninstall Incomplete"}),
    [](const testing::TestParamInfo<AuthorisationCase>& param) { return param.param.name; });

}  // namespace
