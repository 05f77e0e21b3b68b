/*
 * Runs the update step that swaps the installed Pellar app for a staged bundle, and checks what is
 * on disk and in the log afterwards. The fixture builds both bundles inside a temporary folder and
 * hands their paths to the session singleton, from which the update takes its input, so a test
 * must set that state before calling it. The replace flag decides whether a staged bundle is
 * looked at. Tests compare folder snapshots, versions and signatures from before and after. The
 * last two run the update in child processes, because they need a private mount or a kill partway
 * through.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "CodeSignature.h"
#include "Files.h"
#include "ForkedChild.h"
#include "LogCapture.h"
#include "Services.h"
#include "SessionDetails.h"
#include "StatusText.h"
#include "TempFolder.h"
#include "TestBundles.h"
#include "Utils.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kTerminated =
    "Utils::updatePellarIfNeeded : ************************** Ruvo Pellar App terminated ******* ";

// The key is a build-time macro, so the answer is the same for a whole test binary.
bool signingAvailable() {
    return std::string(RUVO_TEST_SIGNING_KEY).size() > 0;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test body would run on. The do/while wrapper makes it one
// statement that takes a semicolon.
#define REQUIRE_SIGNING()                                                            \
    do {                                                                             \
        if (!signingAvailable()) {                                                   \
            GTEST_SKIP() << "this build carries a release key; no test key to sign"; \
        }                                                                            \
    } while (false)

// Signs after the layout is complete, since a file changed later no longer matches the signature.
// The ASSERT returns only from this helper, so callers check HasFatalFailure() before they go on
// with a bundle that may be unsigned.
void makeSigned(const fs::path& bundle, const TestBundles::Layout& layout,
                const char* key = RUVO_TEST_SIGNING_KEY) {
    TestBundles::make(bundle, layout);
    const auto error = TestBundles::sign(bundle, RUVO_CODESIGN_TOOL, key);
    ASSERT_FALSE(error) << *error;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test a staging folder and an install location of its own. Neither bundle exists after
// SetUp; each test creates the ones it needs.
class PellarUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        auto& session = SessionDetails::getInstance();
        session.setPellarAppPath(target.string());
        // The trailing slash matters: the log line about a missing update is expected to show the
        // folder with it.
        session.setRuvoPellarNativeFolder(staging.string() + "/");
        session.setLocalRuvoPellarAppVersion("1.0.0");
        // The session is a singleton that outlives a test, so the flag is cleared here or a value
        // from an earlier test would carry over. Tests that want a replacement set it to true
        // themselves.
        session.setIsAppReplaceFlag(false);
        fs::create_directories(staging);
        fs::create_directories(target.parent_path());
    }

    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in declaration order.
    TempFolder temp;
    fs::path staging = temp / "Application Support/RuvoPellarNativeFolder";
    fs::path staged = staging / "Ruvo Tessro Pellar.app";
    fs::path target = temp / "opt/Ruvo Tessro Pellar.app";
};

TEST_F(PellarUpdateTest, versionIsZeroOnlyWhenNothingIsAtThePath) {
    TestBundles::make(temp / "versioned.app", {.version = "3.1.4"});
    fs::create_directories(temp / "unversioned.app/Contents");
    writeWholeFile(temp / "plain-file", "not a bundle");
    struct Case {
        std::optional<std::string> path;
        std::string version;
    };
    // An absent path and a path with nothing there both give "0". Once something exists but yields
    // no version, be it a bundle folder without one or a plain file, the result is "(null)".
    const std::vector<Case> cases = {
        {std::nullopt, "0"},
        {(temp / "missing.app").string(), "0"},
        {(temp / "versioned.app").string(), "3.1.4"},
        {(temp / "unversioned.app").string(), "(null)"},
        {(temp / "plain-file").string(), "(null)"},
    };
    auto& session = SessionDetails::getInstance();
    for (const auto& c : cases) {
        session.setPellarAppPath(c.path);
        // A value that no case expects, so a call that left the session untouched would fail the
        // comparison.
        session.setLocalRuvoPellarAppVersion("stale");
        Utils::getRuvoPellarAppVersion();
        EXPECT_EQ(session.localRuvoPellarAppVersion(), c.version) << c.path.value_or("(absent)");
    }
}

// The staged bundle is present and newer, but the replace flag is still false from SetUp, and that
// alone must keep the update from acting.
TEST_F(PellarUpdateTest, withoutAStagedUpdateNoFileChanges) {
    TestBundles::make(target, {.version = "1.0.0"});
    TestBundles::make(staged, {.version = "2.0.0"});
    // Covers the whole temporary folder, so a change to the staged bundle or a stray file would
    // show as well as a change to the target.
    const auto before = TestBundles::snapshot(temp.path());

    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);

    EXPECT_EQ(TestBundles::snapshot(temp.path()), before);
    const auto lines = log.messages();
    EXPECT_TRUE(hasLine(lines,
                        "Utils::updatePellarIfNeeded There is No Updated App downloaded "
                        "from server."))
        << log.text();
    EXPECT_TRUE(hasLine(lines, kTerminated)) << log.text();
}

// A staged bundle never replaces one the package manager installed, even
// when the process may write it.
TEST_F(PellarUpdateTest, aPackagedInstallationIsNeverReplacedAtExit) {
    REQUIRE_SIGNING();
    TestBundles::make(target, {.version = "1.0.0", .packageManaged = true});
    // The staged bundle is properly signed, which leaves the package manager's ownership of the
    // target as the reason for refusing it.
    makeSigned(staged, {.version = "2.0.0"});
    ASSERT_FALSE(HasFatalFailure());
    SessionDetails::getInstance().setIsAppReplaceFlag(true);
    const auto before = TestBundles::snapshot(target);

    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);

    EXPECT_EQ(TestBundles::snapshot(target), before);
    const auto lines = log.messages();
    EXPECT_TRUE(hasLine(lines, "Utils::updatePellarIfNeeded : Updates of " + target.string() +
                                   " come through the package manager: the installed app stays"))
        << log.text();
    EXPECT_FALSE(log.contains("Initiate to Copy")) << log.text();
    EXPECT_TRUE(hasLine(lines, kTerminated)) << log.text();
}

TEST_F(PellarUpdateTest, replacesTheTargetWithTheStagedVersionWithSafeModes) {
    REQUIRE_SIGNING();
    makeSigned(target, {.version = "1.0.0"});
    // The staged files start with careless modes, so the strict modes checked below must come from
    // the replacement and not from the source.
    makeSigned(staged, {.version = "2.0.0", .carelessModes = true});
    ASSERT_FALSE(HasFatalFailure());
    SessionDetails::getInstance().setIsAppReplaceFlag(true);

    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);

    EXPECT_EQ(TestBundles::versionOf(target), "2.0.0") << log.text();
    const auto check = platform::verifyBundleSignature(target.string());
    EXPECT_TRUE(check.ok()) << failureText(check);
    for (const auto& [path, entry] : TestBundles::snapshot(target)) {
        // Symbolic links are passed over because their own mode bits play no part in access on
        // Linux.
        if (entry.kind == 'l') {
            continue;
        }
        // The mask joins 07000 (setuid, setgid, sticky) with 0022 (write for group and others). A
        // mode of 0775 would leave 0020 and fail, while 0755 leaves 0.
        EXPECT_EQ(entry.mode & 07022, 0u) << path << " is writable by others or setuid";
        // Folders need the execute bit to be entered and the main program needs it to start; other
        // files get none.
        if (entry.kind == 'd' || path == "Contents/Linux/ruvo-tessro-pellar") {
            EXPECT_EQ(entry.mode, 0755u) << path;
        } else {
            EXPECT_EQ(entry.mode, 0644u) << path;
        }
    }
    // The staged bundle stays where it was.
    EXPECT_EQ(TestBundles::versionOf(staged), "2.0.0");
    const auto lines = log.messages();
    const std::string routine = "Utils::updatePellarIfNeeded";
    for (const std::string& line :
         {routine + " Updated Pellar Downloaded from server and Initiate to Copy ",
          routine + " App will be updated at its current location: " + target.string(),
          routine + " Updated Pellar app Copied to " + target.string(), std::string(kTerminated)}) {
        EXPECT_TRUE(hasLine(lines, line)) << line << "\n" << log.text();
    }
    EXPECT_FALSE(log.contains("777")) << log.text();
    EXPECT_TRUE(log.contains("no setuid or setgid")) << log.text();
}

// Each case breaks the staged bundle in one way after a good signature was made. The update must
// then delete it, report that no update is present and leave the installed app alone.
TEST_F(PellarUpdateTest, aStagedBundleThatDoesNotVerifyIsDiscardedAndNothingReplaced) {
    REQUIRE_SIGNING();
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"changed after signing",
         [&] { writeWholeFile(staged / "Contents/Resources/NoInternetPage.html", "<p>evil"); }},
        {"signed with another key",
         [&] {
             fs::remove_all(staged);
             // This bundle is intact and consistently signed, so only the check of which key
             // signed it can turn it down.
             makeSigned(staged, {.version = "2.0.0"}, RUVO_OTHER_SIGNING_KEY);
         }},
        {"extra file", [&] { writeWholeFile(staged / "Contents/Linux/payload", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both bundles are rebuilt for each case, since the previous round deleted the staged one.
        fs::remove_all(target);
        fs::remove_all(staged);
        makeSigned(target, {.version = "1.0.0"});
        makeSigned(staged, {.version = "2.0.0"});
        c.spoil();
        // Placed after spoil() because one of the cases signs again, and that can fail too.
        ASSERT_FALSE(HasFatalFailure());
        const auto before = TestBundles::snapshot(target);
        SessionDetails::getInstance().setIsAppReplaceFlag(true);

        LogCapture log;
        Utils::updatePellarIfNeeded(platform::applicationServices().files);

        EXPECT_EQ(TestBundles::snapshot(target), before);
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_TRUE(hasLine(log.messages(),
                            "Utils::updatePellarIfNeeded There is No Updated "
                            "Pellar App Present in " +
                                staging.string() + "/"))
            << log.text();
        // Only the target may be left beside itself: a half-made copy or a backup would raise the
        // count above 1.
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
    }
}

TEST_F(PellarUpdateTest, anEmptyAppPathNamesTheDefaultTarget) {
    // Nothing is staged, so the default target is only named, never touched.
    auto& session = SessionDetails::getInstance();
    session.setPellarAppPath("");
    // With the flag set the update goes past its first check and gets as far as choosing a target.
    session.setIsAppReplaceFlag(true);

    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);

    const auto lines = log.messages();
    EXPECT_TRUE(hasLine(lines,
                        "Utils::updatePellarIfNeeded pellarAppPath not set, defaulting to "
                        "/opt/Ruvo Tessro Pellar.app"))
        << log.text();
    EXPECT_TRUE(hasLine(lines,
                        "Utils::updatePellarIfNeeded App will be updated at its current "
                        "location: /opt/Ruvo Tessro Pellar.app"))
        << log.text();
    EXPECT_TRUE(hasLine(lines, kTerminated));
}

TEST_F(PellarUpdateTest, aCopyThatFillsTheDiskLeavesTheOldAppInstalledAndRunnable) {
    // The payload is 2 << 20 bytes, 2 MiB, against the 1 MiB file system mounted below, so the
    // copy has to run out of space.
    TestBundles::make(staged, {.version = "2.0.0", .largeFileBytes = 2 << 20});
    // A file system too small for the new bundle, in a mount namespace that
    // only the child sees.
    const ChildExit child = runInForkedChild([&]() -> int {
        // The order matters. The child first gets its own mount namespace, then marks all mounts
        // private so that nothing spreads back to the parent, and only then mounts the small tmpfs
        // over the install folder.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", target.parent_path().c_str(), "tmpfs", 0, "size=1m") != 0) {
            // The parent reads 77 as a reason to skip; the test proper returns only 0 or 1.
            return 77;
        }
        // Created after the mount, which would otherwise hide it.
        TestBundles::make(target, {.version = "1.0.0"});
        const auto before = TestBundles::snapshot(target);
        auto& session = SessionDetails::getInstance();
        session.setIsAppReplaceFlag(true);

        LogCapture log;
        Utils::updatePellarIfNeeded(platform::applicationServices().files);

        const std::string program = (target / "Contents/Linux/ruvo-tessro-pellar").string();
        // The single quotes keep the shell from splitting the path at the spaces in the app's
        // name.
        FILE* run = ::popen(("'" + program + "'").c_str(), "r");
        char output[64] = {};
        const bool runs = run != nullptr && std::fgets(output, sizeof output, run) != nullptr &&
                          std::string(output) == "version 1.0.0\n";
        if (run != nullptr) {
            ::pclose(run);
        }
        const bool logged = hasLine(log.messages(),
                                    "Utils::updatePellarIfNeeded Failed to copy Updated Pellar "
                                    "app to folder " +
                                        target.string());
        const bool kept = TestBundles::snapshot(target) == before &&
                          std::distance(fs::directory_iterator(target.parent_path()), {}) == 1;
        if (!(runs && logged && kept)) {
            // The parent sees only the exit code, so the child prints which of the three
            // conditions failed.
            std::fprintf(stderr, "runs=%d logged=%d kept=%d\n%s", runs, logged, kept,
                         log.text().c_str());
        }
        return runs && logged && kept ? 0 : 1;
    });
    if (child.exited && child.code == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_TRUE(child.succeeded()) << child.describe();
}

// Kills the update at many moments and demands that the target then verifies as the whole old or
// the whole new version, never a mixture.
TEST_F(PellarUpdateTest, aReplacementKilledAnywhereLeavesABundleThatVerifies) {
    REQUIRE_SIGNING();
    makeSigned(staged, {.version = "2.0.0", .largeFileBytes = 4 << 20});
    const fs::path old = temp / "old.app";
    makeSigned(old, {.version = "1.0.0", .largeFileBytes = 1 << 20});
    SessionDetails::getInstance().setIsAppReplaceFlag(true);
    // Copies a bundle signed once instead of signing in every round. Links are copied as links, so
    // the restored bundle has the same structure as the signed one.
    auto reinstallOld = [&] {
        fs::remove_all(target);
        fs::copy(old, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    ASSERT_FALSE(HasFatalFailure());
    reinstallOld();

    auto replaceInChild = [&]() {
        // Empties the output buffers before the fork, so the child does not inherit text that it
        // could print a second time.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            [[maybe_unused]] FILE* quiet = std::freopen("/dev/null", "w", stderr);
            Utils::updatePellarIfNeeded(platform::applicationServices().files);
            ::_exit(0);
        }
        return child;
    };
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(replaceInChild(), &status, 0);
    // The first replacement runs undisturbed, and its duration sets the scale for the kill times.
    const auto whole = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(TestBundles::versionOf(target), "2.0.0");

    // The kill times spread over the measured length of one replacement and
    // a little past it. A loaded machine can make later runs slower than the
    // measured one, so once the schedule is spent without a finished
    // replacement, the delay keeps growing until one finishes.
    constexpr int kKills = 24;
    constexpr int kExtraKills = 12;
    int sawOld = 0;
    int sawNew = 0;
    int kills = 0;
    for (int i = 0; i < kKills || (sawNew == 0 && i < kKills + kExtraKills); ++i, ++kills) {
        reinstallOld();
        // The first 24 delays are i/20 of the measured time: none at i = 0, all of it at i = 20
        // and 1.15 times it at i = 23. After that they are whole multiples, twice at i = 24 and
        // three times at i = 25.
        const auto delay = i < kKills ? whole * i / (kKills - 4) : whole * (2 + i - kKills);
        const pid_t child = replaceInChild();
        // The child may finish during the sleep. It then stays a zombie until waitpid collects it,
        // so its process id cannot pass to another process before the kill.
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);

        const auto check = platform::verifyBundleSignature(target.string());
        ASSERT_TRUE(check.ok()) << "killed after " << std::chrono::duration<double>(delay).count()
                                << " s: " << failureText(check);
        const auto version = TestBundles::versionOf(target);
        sawOld += version == "1.0.0";
        sawNew += version == "2.0.0";
    }
    // A target with some third version would count in neither tally and make the sum too small.
    EXPECT_EQ(sawOld + sawNew, kills);
    // Both outcomes must occur, or the kills all fell on one side of the switch and proved little.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

}  // namespace
