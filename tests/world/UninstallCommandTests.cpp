// The uninstall command of the installed application, run from its menu
// action on the session bus and answered through its dialogs, with the
// real removal script in a throwaway home.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AccessibilityBus.h"
#include "AppUnderTest.h"
#include "Files.h"
#include "Fixtures.h"
#include "Process.h"
#include "StandinService.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

const std::vector<std::string> kAcmeLaunch = {
    "-DC", "com", "-PellarToken", std::string(StandinOrganisations::kAcmeToken), "-pathForPellar",
    "join"};
constexpr const char* kConfirmationTitle = "Uninstall Ruvo Tessro Pellar";
constexpr const char* kSuccessTitle = "Uninstall Complete";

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
    const auto found = runXTool({"/usr/bin/timeout", "30", "/usr/bin/xdotool", "search", "--sync",
                                 "--onlyvisible", "--name", "^" + title + "$"});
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

}  // namespace
