// The download step's request and hand-over to the mount, against a client
// and a disk-image tool that record what they are asked; the whole pass runs
// for real in the test world.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AgentLaunchArguments.h"
#include "DiskImage.h"
#include "Files.h"
#include "Format.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "RuvoAppUpgrader.h"
#include "RuvoDmgDownloader.h"
#include "ScriptedHttpClient.h"
#include "SessionDetails.h"
#include "SystemVersion.h"
#include "TempFolder.h"
#include "TestServices.h"

namespace {

namespace fs = std::filesystem;

// Mounts nothing; keeps what the image held when the mount was asked for.
class RecordingDiskImageTool : public platform::DiskImageTool {
public:
    // The image is read during the call because the pass may delete the file before the test gets
    // to look at it. The status and output returned are whatever the test has set.
    platform::DiskImageToolRun mount(const std::string& imagePath) override {
        mountedImages.push_back(readWholeFile(imagePath));
        return {mountStatus, mountOutput};
    }
    // Detaching reports status 1 with no output; a test looks at the recorded mount point instead
    // of a result.
    platform::DiskImageToolRun detach(const std::string& mountPoint) override {
        detached.push_back(mountPoint);
        return {1, ""};
    }

    // A non-zero status makes the mount fail unless a test says otherwise. To play a successful
    // mount, a test sets this to 0 and gives mountOutput a line that names the mount point.
    int mountStatus = 1;
    std::string mountOutput;
    std::vector<std::string> mountedImages;
    std::vector<std::string> detached;
};

// Gives each test a temporary home, its own services and a disk-image tool whose mount fails by
// default. A test installs its HTTP client with answerDownloadsWith, then runs the pass with
// download.
class RuvoDmgDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(RuvoAppUpgrader::agentSupportFolder());
        // The session is a singleton that outlives the fixture, so the address settings are put
        // back here; otherwise a CDN address set by one test would still be in force in the next
        // one run in the same process.
        auto& session = SessionDetails::getInstance();
        session.setWebServerName("pellar-eu.ruvotessro.com");
        session.setCdnUrl(std::nullopt);
        session.setIsCdnAvailable(false);
        auto tool = std::make_unique<RecordingDiskImageTool>();
        // The plain pointer is taken before ownership moves into the services. It stays valid as
        // long as own.diskImages is not replaced.
        tool_ = tool.get();
        own.diskImages = std::move(tool);
    }

    // Installs a client that answers with status 200 and the given body. The returned reference
    // points into own.http, so calling this again would leave an earlier reference dangling.
    ScriptedHttpClient& answerDownloadsWith(std::string body) {
        fs::create_directories(temp / "downloads");
        auto client = std::make_unique<ScriptedHttpClient>(
            ScriptedHttpClient::answer(200, std::move(body)), temp / "downloads");
        auto& installed = *client;
        own.http = std::move(client);
        return installed;
    }

    void download(ScriptedHttpClient& client) {
        // The download is asynchronous, so waiting here lets the assertions that follow see the
        // finished pass, including the mount and clean-up that come after the transfer.
        RuvoDmgDownloader::create(own.services())->startDownLoadingRuvoMacDmg();
        client.waitForPendingRequests();
    }

    // Members are built in this order and destroyed in reverse: the home lies inside temp, so temp
    // has to exist first and go last.
    TempFolder temp;
    ScopedHome home{temp / "home"};
    TestServices own;
    RecordingDiskImageTool* tool_ = nullptr;
};

TEST_F(RuvoDmgDownloaderTest, fetchesFromTheWebServerWithTheSystemAsUserAgent) {
    auto& client = answerDownloadsWith("image");
    LogCapture log;
    download(client);

    ASSERT_EQ(client.requests().size(), 1u);
    const auto request = client.requests().front();
    EXPECT_EQ(request.url, "https://pellar-eu.ruvotessro.com/agent/RuvoMac.dmg");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeout, std::chrono::seconds(240));
    // The expected header comes from the running system, so the test holds on whatever machine it
    // runs on.
    const auto system = platform::SystemVersion::current();
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers.front().first, "User-Agent");
    EXPECT_EQ(request.headers.front().second, system.nameAndVersion());
    EXPECT_TRUE(
        log.contains("RuvoDmgDownloader::startDownLoadingRuvoMacDmg : Ruvo Dmg Url : "
                     "https://pellar-eu.ruvotessro.com/agent/RuvoMac.dmg\n"))
        << log.text();
}

TEST_F(RuvoDmgDownloaderTest, takesTheServiceAddressExactlyAsGiven) {
    auto& session = SessionDetails::getInstance();
    // The address already holds an escape and a query. Encoding it again would turn %20 into
    // %2520, and rebuilding it could lose the signature parameters, so the comparison is for the
    // identical string.
    session.setCdnUrl("https://cdn.example.test/a%20b/RuvoMac.dmg?sig=x&e=1");
    session.setIsCdnAvailable(true);
    auto& client = answerDownloadsWith("image");
    download(client);
    ASSERT_EQ(client.requests().size(), 1u);
    EXPECT_EQ(client.requests().front().url,
              "https://cdn.example.test/a%20b/RuvoMac.dmg?sig=x&e=1");
}

TEST_F(RuvoDmgDownloaderTest, refusesAnAddressWithoutTls) {
    auto& session = SessionDetails::getInstance();
    // The CDN is marked available, so this address is the one chosen; its scheme alone is what
    // stops the pass.
    session.setCdnUrl("http://cdn.example.test/RuvoMac.dmg");
    session.setIsCdnAvailable(true);
    auto& client = answerDownloadsWith("image");
    LogCapture log;
    download(client);

    // The refusal comes before any traffic: the client is never asked, so there is no image to
    // mount either. The failure still goes to the log in two lines, the short error with its
    // address and the whole error.
    EXPECT_TRUE(client.requests().empty());
    EXPECT_TRUE(tool_->mountedImages.empty());
    EXPECT_TRUE(
        log.contains(" : Download failed! Error - Only https addresses are downloaded "
                     "http://cdn.example.test/RuvoMac.dmg\n"))
        << log.text();
    EXPECT_TRUE(log.contains(" : Download failed! Whole Error - ")) << log.text();
}

TEST_F(RuvoDmgDownloaderTest, replacesAnEarlierImageBeforeMountingAndRemovesItAfter) {
    // The old content is longer on purpose. It has 24 characters against 11 for the new one, so
    // writing over it without truncating would leave "fresh image longer image".
    writeWholeFile(RuvoDmgDownloader::downloadedImagePath(), "an earlier, longer image");
    auto& client = answerDownloadsWith("fresh image");
    LogCapture log;
    download(client);

    // The tool kept the content at mount time, which proves the replacement came before the mount.
    // The file itself is gone by now, even though the mount failed.
    EXPECT_EQ(tool_->mountedImages, std::vector<std::string>{"fresh image"});
    EXPECT_FALSE(fs::exists(RuvoDmgDownloader::downloadedImagePath()));
    // Nothing was mounted, so nothing was copied, launched or detached: a
    // volume standing at the mount point is not this pass's.
    EXPECT_FALSE(fs::exists(RuvoAppUpgrader::installedAgentPath()));
    EXPECT_TRUE(log.contains("] ruvo app file not launched\n")) << log.text();
    EXPECT_TRUE(tool_->detached.empty());
}

TEST_F(RuvoDmgDownloaderTest, stopsAfterTheMountWhenAnAgentIsAlreadyInstalled) {
    const fs::path installed = RuvoAppUpgrader::installedAgentPath();
    // The installed agent is a folder holding one small file, whose unchanged content later shows
    // that nothing was copied over it.
    writeWholeFile(installed / "Contents/Info.plist", "<plist/>\n");
    writeWholeFile(RuvoDmgDownloader::downloadedImagePath(), "image");
    tool_->mountStatus = 0;
    // The mount output is one line of tab-separated fields, with the mount point last. It names
    // the expected volume, so the pass counts the image as attached.
    tool_->mountOutput = "image\tsquashfs\t" + RuvoDmgDownloader::volumePath() + "\n";
    LogCapture log;

    // Starts at the mount step, with the image already in place, so no HTTP client is needed.
    RuvoDmgDownloader::create(own.services())->mountingRuvoMacDmg();

    EXPECT_EQ(tool_->mountedImages, std::vector<std::string>{"image"});
    EXPECT_TRUE(log.contains(" : dmg mount task termination status : 0\n")) << log.text();
    // No log line about launching, whether it worked or failed, may appear: the pass ends before
    // that step.
    EXPECT_FALSE(log.contains("LaunchApplication")) << log.text();
    EXPECT_FALSE(log.contains("ruvo app file")) << log.text();
    EXPECT_EQ(readWholeFile(installed / "Contents/Info.plist"), "<plist/>\n");
    // On this path the downloaded image is kept, unlike after a failed mount or an attempted
    // launch.
    EXPECT_TRUE(fs::exists(RuvoDmgDownloader::downloadedImagePath()));
    // The volume this pass attached does not stay behind holding the mount
    // point for a later pass.
    EXPECT_EQ(tool_->detached, std::vector<std::string>{RuvoDmgDownloader::volumePath()});
}

// The launch and the status signal go through the services, so what a
// launch that works and one that fails each lead to shows without a session
// bus or a real agent.
TEST(RuvoDmgDownloaderLaunch, companionsFollowOnlyAStartedAgentAndAFailedOnePostsZero) {
    // These sit beside Ruvo.app on the volume and are copied next to the installed agent once it
    // has started.
    const std::vector<std::string> companions = {"RuvoCrashDetector", "TessroUserHandler",
                                                 "RTPreLogin",        "RuvoPingAgent",
                                                 "CommandRelay",      "extras_mac"};
    // Both outcomes run through the same set-up, with a fresh home, services and log each time, so
    // files copied by the working launch cannot make the failing one look as if it had copied
    // them.
    for (const bool launchFails : {false, true}) {
        SCOPED_TRACE(launchFails ? "the launch fails" : "the launch works");
        TempFolder temp;
        ScopedHome home{temp / "home", true};
        const fs::path volume = RuvoDmgDownloader::volumePath();
        writeWholeFile(volume / "Ruvo.app/Contents/Info.plist", "<plist/>\n");
        for (const auto& companion : companions) {
            // Each companion is a plain file containing its own name.
            writeWholeFile(volume / companion, companion);
        }
        writeWholeFile(RuvoDmgDownloader::downloadedImagePath(), "image");

        TestServices own;
        auto tool = std::make_unique<RecordingDiskImageTool>();
        tool->mountStatus = 0;
        tool->mountOutput = "image\tsquashfs\t" + volume.string() + "\n";
        auto launcher = std::make_unique<RecordingLauncher>();
        launcher->fail = launchFails;
        auto bus = std::make_unique<RecordingSessionBus>();
        // The recorders are read after the pass, but the services own them from here on, so their
        // addresses are taken before the moves.
        const auto* launches = launcher.get();
        const auto* posted = bus.get();
        own.diskImages = std::move(tool);
        own.launcher = std::move(launcher);
        own.sessionBus = std::move(bus);
        // The bundle is just a folder with a property list in it, so the signature check has to be
        // replaced for the pass to get as far as the launch.
        own.signatures = std::make_unique<AcceptingSignatureVerifier>();
        LogCapture log;

        RuvoDmgDownloader::create(own.services())->mountingRuvoMacDmg();

        const fs::path folder = RuvoAppUpgrader::agentSupportFolder();
        ASSERT_EQ(launches->launches().size(), 1u);
        // The launch uses the copy in the support folder, not the bundle on the volume, which is
        // only attached for the pass.
        EXPECT_EQ(launches->launches().front().bundle, folder / "Ruvo.app");
        EXPECT_EQ(launches->launches().front().arguments, kAgentLaunchArguments);
        for (const auto& companion : companions) {
            // A file is expected exactly when the launch worked: with launchFails false all of
            // them exist, with true none do.
            EXPECT_EQ(fs::exists(folder / companion), !launchFails) << companion;
        }
        // The working launch posts nothing at this point; the failing one posts a single 0.
        EXPECT_EQ(posted->posted(), launchFails ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(log.contains("] ruvo app file not launched\n"), launchFails) << log.text();
        // The image is removed whichever way the launch went.
        EXPECT_FALSE(fs::exists(RuvoDmgDownloader::downloadedImagePath()));
    }
}

TEST(RuvoDmgDownloader, saysSoWhenARefusedBundleCannotBeRemoved) {
    // A link is never a bundle, and this one sits where nobody may remove
    // anything, whatever the test's rights.
    const fs::path stuck = "/proc/self/cwd";
    LogCapture log;

    // The return value is false because the bundle was refused; the failed removal adds a log line
    // but does not throw.
    EXPECT_FALSE(RuvoDmgDownloader::create()->workspaceLaunchApplication(stuck));

    // is_symlink looks at the link itself rather than the folder it leads to, so this shows the
    // link is still there.
    EXPECT_TRUE(fs::is_symlink(stuck));
    EXPECT_TRUE(
        log.contains(" : /proc/self/cwd failed its signature check and could not be "
                     "removed : "))
        << log.text();
}

TEST(RuvoDmgDownloader, launchesWithTheSameTwoArgumentsEveryTime) {
    // The list is compared as a whole, so a change in the order of the arguments fails too.
    EXPECT_EQ(RuvoDmgDownloader::launchArguments(), kAgentLaunchArguments);
    EXPECT_EQ(kAgentLaunchArguments[1].size(), 167u);
}

}  // namespace
