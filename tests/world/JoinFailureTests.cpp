// A join that cannot reach a running agent, in the whole application: the
// notice at the window's foot names the failure in the customer's terms,
// and its "Try again", pressed once the cause is gone, repeats the join with
// the same key and ends with the stand-in agent running. Read and pressed as
// a screen reader's user would, on a private accessibility bus.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AccessibilityBus.h"
#include "AppUnderTest.h"
#include "Fixtures.h"
#include "StandinService.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Node = AccessibilityBus::Node;

// Being a constant at namespace scope, it is set up before main, so the world is initialised
// before any test or fixture exists. Nothing reads it.
[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

constexpr const char* kProgram = "ruvo-tessro-pellar";
constexpr const char* kImagePath = "/agent/RuvoMac.dmg";
// Typed into the page for the first join only; finding it again in the agent's report shows that
// "Try again" kept it.
constexpr const char* kKey = "918273645";

// What stands in the way of the first join, and the sentence that says so.
struct FailureCase {
    // Becomes the test's name suffix and part of the screenshot's file name, so it must be unique
    // and made of letters and digits.
    const char* name;
    // Compared whole with the names in the accessibility tree, so any change of wording in the
    // notice must be made here too.
    const char* sentence;
    // An answer of the stand-in's for the first request to `path`.
    std::optional<ScriptedAnswer> answer{};
    // Or a file system over the agent's folder, gone before "Try again".
    std::optional<unsigned long> mountFlags{};
    const char* mountOptions = "";
};

// Each case runs the application in its own home with one obstacle in place, either a scripted
// answer or a mounted file system.
class JoinFailureTest : public testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        service.setOutage(false);
        service.reset();
        ASSERT_TRUE(bus.ready()) << "no accessibility bus";
        // The folder must exist beforehand, because it serves as the mount point in the cases that
        // mount a file system.
        fs::create_directories(agentFolder());
    }

    void TearDown() override {
        // The application goes first, so that it is no longer using the folder when the mount is
        // taken off.
        app.reset();
        unmount();
    }

    fs::path agentFolder() const {
        return home.dataHome() / "Application Support/RuvoMeetingNative";
    }

    // Called by the test before "Try again" and again by TearDown. The flag makes the second call
    // do nothing, while a test that stopped early still gets its mount removed.
    void unmount() {
        if (mounted) {
            // MNT_DETACH takes the mount out of the tree at once even if the application still has
            // files open in it; a plain unmount would fail as busy.
            EXPECT_EQ(umount2(agentFolder().c_str(), MNT_DETACH), 0) << std::strerror(errno);
            mounted = false;
        }
    }

    bool shows(const std::string& name) const {
        // A tree that cannot be read counts as empty, so the notice is then taken as not shown.
        for (const Node& node : bus.tree(kProgram).value_or(std::vector<Node>{})) {
            if (node.name == name) {
                return true;
            }
        }
        return false;
    }

    StandinService service = StandinService::fromEnvironment();
    AccessibilityBus bus;
    AppHome home;
    // Declared after home, so even without TearDown the application would end before its home
    // folder is removed.
    std::optional<RunningApp> app;
    bool mounted = false;
};

TEST_P(JoinFailureTest, theNoticeSaysWhyAndTryAgainEndsWithTheAgentRunning) {
    const FailureCase& c = GetParam();
    if (c.answer) {
        service.script(*c.answer);
    }
    if (c.mountFlags) {
        ASSERT_EQ(mount("tmpfs", agentFolder().c_str(), "tmpfs", *c.mountFlags, c.mountOptions), 0)
            << std::strerror(errno);
        // Set only once the mount has succeeded, so that unmount() never tries to remove one that
        // is not there.
        mounted = true;
    }
    app.emplace(home,
                std::vector<std::string>{"-DC", "com", "-PellarToken",
                                         std::string(StandinOrganisations::kAcmeToken),
                                         "-pathForPellar", "join"},
                std::vector<std::string>{"NO_AT_BRIDGE"});
    // The page must have loaded and the window must have the focus before any key is sent, or the
    // typed digits would be lost.
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s)) << app->log();
    ASSERT_TRUE(app->focus());
    app->type(kKey);
    app->key("Return");
    ASSERT_TRUE(service.waitForPageEvent("join-sent", 30s)) << app->log();

    const auto notice = bus.waitForTree(
        kProgram, [&](const Node& node) { return node.name == c.sentence; }, 120s);
    ASSERT_TRUE(notice) << "no notice \"" << c.sentence << "\"\n" << app->log();
    // The obstacle must really have stopped the first join; a report here would mean an agent had
    // started despite the notice.
    EXPECT_TRUE(service.agentReports().empty());
    // The picture is only a record: if no window is found, the test goes on without one.
    if (const auto window = app->window(10s)) {
        runXTool({"/usr/bin/import", "-window", *window,
                  (AppWorld::artifactsFolder() / (std::string("join-failure-") + c.name + ".png"))
                      .string()});
    }

    // Removes the cause before the button is pressed. The scripted answers need no such step: with
    // .times = 1 they are used up by the first attempt.
    unmount();
    ASSERT_TRUE(bus.press(kProgram, "Try again"));
    const auto reports = service.waitForAgentReports(1, 120s);
    ASSERT_EQ(reports.size(), 1u) << app->log();
    EXPECT_EQ(reports[0].sessionKey, kKey);

    bool gone = false;
    // Looks up to 50 times, 200 ms apart, so the notice has at least 10 seconds to go away after
    // the agent has reported.
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = !shows(c.sentence);
        if (!gone) {
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(gone) << "the notice stayed after the agent started";
}

// Each case stops the join one step further on: asking the service, fetching the image, storing
// it, verifying it, starting it. The 64k tmpfs has too little room for the image and the read-only
// one takes no file at all, while under MS_NOEXEC files can be written but programs there cannot
// be run, so only the launch fails.
INSTANTIATE_TEST_SUITE_P(
    Failures, JoinFailureTest,
    testing::Values(
        FailureCase{
            "serviceError",
            "The support service could not be reached, so your session could not start.",
            ScriptedAnswer{.path = "/api/v2/agent/check_update", .status = 500, .times = 1}},
        FailureCase{"downloadCutOff", "The support application could not be downloaded.",
                    ScriptedAnswer{.path = kImagePath, .drop = true, .times = 1}},
        FailureCase{"diskFull",
                    "The support application could not be downloaded: the disk is full.",
                    std::nullopt, MS_NOSUID | MS_NODEV, "size=64k,mode=0700"},
        FailureCase{"readOnlyFolder",
                    "The support application could not be saved: your home folder cannot be "
                    "written to.",
                    std::nullopt, MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0700"},
        FailureCase{"imageNotVerified",
                    "The support application that arrived is damaged or not genuine, so it was "
                    "not started.",
                    ScriptedAnswer{.path = kImagePath,
                                   .bodyFile = Fixtures::agentImage("unsigned-volume").string(),
                                   .times = 1}},
        FailureCase{"launchRefused", "The support application could not be started.", std::nullopt,
                    MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700"}),
    [](const testing::TestParamInfo<FailureCase>& failure) { return failure.param.name; });

}  // namespace
