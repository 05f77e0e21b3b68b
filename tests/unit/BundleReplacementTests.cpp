/*
 * Checks that replacing an installed application bundle leaves one complete bundle at the target,
 * whether the replacement succeeds, fails at a step or is killed. The fixture builds a staged
 * 2.0.0 bundle and an installed 1.0.0 one and records a snapshot of each. The tests then call
 * replaceBundle and compare the target and the names beside it with those records. Work that gives
 * up root, mounts a file system or gets killed runs in a forked child, which reports through its
 * exit code or through what it leaves on disk.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "BundleReplacement.h"
#include "FileManager.h"
#include "ForkedChild.h"
#include "StatusText.h"
#include "TempFolder.h"
#include "TestBundles.h"

namespace {

namespace fs = std::filesystem;
using Step = platform::ReplacementError::Step;

// Passes a bundle only when it holds exactly the entries of `expected`, the
// check a signature makes, without needing a signing key.
platform::BundleCheck matches(const TestBundles::Snapshot& expected) {
    // The snapshot is captured by value, since the returned check is called after this function
    // has ended and often outlives a temporary argument.
    return [expected](const fs::path& candidate) -> platform::Status {
        if (TestBundles::sameContent(TestBundles::snapshot(candidate), expected)) {
            return {};
        }
        return platform::Error("the bundle differs from the expected one");
    };
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are included,
// so hidden leftovers of a swap show up in the comparisons.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// popen, not the GLib runner, since forked children call it too.
std::string runBundleProgram(const fs::path& bundle) {
    // The quotes keep the spaces in the bundle's name from splitting the command.
    const std::string command = "'" + (bundle / "Contents/Linux/ruvo-tessro-pellar").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result never equals a version line, so a failed start shows up as a failed
    // comparison.
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char buffer[256];
    // fread returns 0 at the end of the output, which ends the loop. The buffer has no terminator,
    // so the length is passed to append.
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, got);
    }
    ::pclose(pipe);
    return output;
}

class BundleReplacementTest : public testing::Test {
protected:
    void SetUp() override {
        // The large file is 3 << 20, or 3145728 bytes, which gives a copy enough to write to
        // overfill the 1 MiB file system used below.
        TestBundles::make(staged,
                          {.version = "2.0.0", .largeFileBytes = 3 << 20, .carelessModes = true});
        fs::create_directories(installFolder);
        TestBundles::make(target, {.version = "1.0.0"});
        ::chmod((staged / "Contents/Linux/ruvo-tessro-pellar").c_str(), 06777);
        // Taken after the chmod to 06777, so the record holds the staged bundle as the tests find
        // it, set-id bits included.
        stagedSnapshot = TestBundles::snapshot(staged);
        oldSnapshot = TestBundles::snapshot(target);
    }

    // Has to be declared before the paths, whose initialisers use it: members are initialised in
    // declaration order.
    TempFolder temp;
    fs::path staged = temp / "staging/Ruvo Tessro Pellar.app";
    fs::path installFolder = temp / "opt";
    fs::path target = installFolder / "Ruvo Tessro Pellar.app";
    TestBundles::Snapshot stagedSnapshot;
    TestBundles::Snapshot oldSnapshot;
};

// Who may replace a bundle, asked as root and as a plain user (in a child
// that gives root up).
TEST_F(BundleReplacementTest, aBundleIsReplaceableOnlyByAUserWhoMayAndNeverWhenPackaged) {
    using platform::Replaceability;
    const fs::path packaged = temp / "packaged/Ruvo Tessro Pellar.app";
    TestBundles::make(packaged, {.packageManaged = true});
    const fs::path shared = temp / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    TestBundles::make(shared / "Ruvo Tessro Pellar.app", {});
    ::chmod(temp.path().c_str(), 0755);
    // With 0755 on the folders, other users can reach the bundles but cannot rename anything in
    // these folders, whatever umask the test runs under.
    for (const auto& folder : {installFolder, packaged.parent_path()}) {
        ::chmod(folder.c_str(), 0755);
    }

    EXPECT_EQ(platform::replaceabilityOf(packaged), Replaceability::PackageManaged);
    EXPECT_EQ(platform::replaceabilityOf(target), Replaceability::Replaceable);
    EXPECT_EQ(platform::replaceabilityOf(installFolder / "Not Yet.app"),
              Replaceability::Replaceable);
    // Only root can switch to another user. A plain user's run ends with the checks above.
    if (::geteuid() != 0) {
        return;
    }
    const ChildExit asNobody = runInForkedChild([&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 2 tells a failed switch from a wrong answer, which gives 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 2;
        }
        // Wrong answers are counted because a gtest failure recorded in the child would not reach
        // the parent. Each comparison adds 0 or 1.
        int wrong = 0;
        wrong += platform::replaceabilityOf(packaged) != Replaceability::PackageManaged;
        wrong += platform::replaceabilityOf(target) != Replaceability::NotReplaceableByUser;
        // Anyone may write the shared folder, but only the owner may move
        // the bundle in it.
        wrong += platform::replaceabilityOf(shared / "Ruvo Tessro Pellar.app") !=
                 Replaceability::NotReplaceableByUser;
        return wrong == 0 ? 0 : 1;
    });
    EXPECT_TRUE(asNobody.succeeded()) << asNobody.describe();
}

TEST_F(BundleReplacementTest, swapsInACopyWithModesNoOtherUserCanChange) {
    // Both ways of swapping must give the same result. The second pass starts from the bundle the
    // first one installed.
    for (const auto method : {platform::SwapMethod::Exchange, platform::SwapMethod::RenameAside}) {
        const auto outcome =
            platform::replaceBundle(staged, target, matches(stagedSnapshot), method);

        ASSERT_TRUE(outcome) << platform::describe(outcome.error().step) << ": "
                             << outcome.error().text();
        EXPECT_TRUE(outcome->oldBundleRemoval) << failureText(outcome->oldBundleRemoval);
        const auto installed = TestBundles::snapshot(target);
        EXPECT_TRUE(TestBundles::sameContent(installed, stagedSnapshot));
        for (const auto& [path, entry] : installed) {
            // Symbolic links are skipped, since Linux does not use their own mode bits for access.
            if (entry.kind == 'l') {
                continue;
            }
            // Folders and the program get 0755, other files 0644. The program was staged with
            // 06777, so this also shows that the set-id bits and the write access for others are
            // gone, while sameContent above passes despite the changed modes.
            const mode_t expected =
                entry.kind == 'd' || path == "Contents/Linux/ruvo-tessro-pellar" ? 0755 : 0644;
            EXPECT_EQ(entry.mode, expected) << path << " has mode " << std::oct << entry.mode;
        }
        struct stat root {};
        ASSERT_EQ(::stat(target.c_str(), &root), 0);
        EXPECT_EQ(root.st_mode & 07777, 0755u);
        EXPECT_EQ(runBundleProgram(target), "version 2.0.0\n");
        // Nothing is left beside the target, and the staged bundle stays.
        EXPECT_EQ(namesIn(installFolder), std::vector<std::string>{"Ruvo Tessro Pellar.app"});
        EXPECT_EQ(TestBundles::snapshot(staged), stagedSnapshot);
    }
}

TEST_F(BundleReplacementTest, installsWhereNoBundleWasYet) {
    fs::remove_all(target);
    const auto outcome = platform::replaceBundle(staged, target, matches(stagedSnapshot));
    ASSERT_TRUE(outcome) << failureText(outcome);
    EXPECT_TRUE(TestBundles::sameContent(TestBundles::snapshot(target), stagedSnapshot));
    EXPECT_EQ(namesIn(installFolder), std::vector<std::string>{"Ruvo Tessro Pellar.app"});
}

TEST_F(BundleReplacementTest, keepsTheInstalledBundleWhenAStepFails) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        platform::BundleCheck check;
        Step failedStep;
    };
    const fs::path fifo = staged / "Contents/Resources/zz-pipe";
    // The cases run in this order on one fixture and their damage adds up, so the one that deletes
    // the staged bundle comes last. The target needs no reset, since each case must leave it
    // untouched.
    const std::vector<Case> cases = {
        {"copy does not verify", [] {},
         [](const fs::path&) -> platform::Status { return platform::Error("tampered"); },
         Step::VerifyCopy},
        // A FIFO sorts after most entries, so the copy fails after writing them.
        {"copy fails midway", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0); },
         matches(stagedSnapshot), Step::Copy},
        {"staged bundle is missing", [&] { fs::remove_all(staged); }, matches(stagedSnapshot),
         Step::Copy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const auto outcome = platform::replaceBundle(staged, target, c.check);
        // Stops here on an unexpected success, because the lines below read the error.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().step, c.failedStep) << outcome.error().text();
        EXPECT_FALSE(outcome.error().text().empty());
        EXPECT_EQ(TestBundles::snapshot(target), oldSnapshot);
        EXPECT_EQ(namesIn(installFolder), std::vector<std::string>{"Ruvo Tessro Pellar.app"});
    }
}

TEST_F(BundleReplacementTest, putsBackTheBundleAnInterruptedMoveAsideLeftBeside) {
    // A move-aside swap killed between its two renames: no bundle at the
    // target, the previous one beside it, the new copy next to that.
    fs::rename(target, installFolder / ".Ruvo Tessro Pellar.app.old-Ab12Cd");
    fs::create_directories(installFolder / ".Ruvo Tessro Pellar.app.new-Ab12Cd/Contents");

    // The check refuses every copy, so the new bundle cannot end up at the target. If 1.0.0 is
    // there afterwards, it was put back from the name beside it. Both hidden leftovers must be
    // gone as well.
    const auto outcome = platform::replaceBundle(
        staged, target,
        [](const fs::path&) -> platform::Status { return platform::Error("tampered"); });

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().step, Step::VerifyCopy) << outcome.error().text();
    EXPECT_EQ(TestBundles::snapshot(target), oldSnapshot);
    EXPECT_EQ(runBundleProgram(target), "version 1.0.0\n");
    EXPECT_EQ(namesIn(installFolder), std::vector<std::string>{"Ruvo Tessro Pellar.app"});
}

TEST_F(BundleReplacementTest, fullFileSystemLeavesTheOldBundleInstalledAndRunnable) {
    // A small file system of its own, mounted in a mount namespace that only
    // the child sees.
    const ChildExit child = runInForkedChild([&]() -> int {
        // Marking all mounts private keeps the tmpfs mount from spreading to the parent's
        // namespace. Exit code 77 means the setup was not possible, and the parent turns it into a
        // skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 77;
        }
        const fs::path small = temp / "small";
        fs::create_directories(small);
        // The 1 MiB limit holds the small old bundle but not the staged one with its 3 MiB file,
        // so the copy has to run out of space.
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return 77;
        }
        const fs::path installed = small / "Ruvo Tessro Pellar.app";
        TestBundles::make(installed, {.version = "1.0.0"});
        const auto before = TestBundles::snapshot(installed);

        const auto outcome = platform::replaceBundle(staged, installed, matches(stagedSnapshot));

        // The order matters: the error is read only once the outcome is known to be a failure.
        const bool kept = !outcome && outcome.error().step == Step::Copy &&
                          TestBundles::snapshot(installed) == before &&
                          runBundleProgram(installed) == "version 1.0.0\n" &&
                          namesIn(small) == std::vector<std::string>{"Ruvo Tessro Pellar.app"};
        if (!kept) {
            // Printed to stderr because the exit code alone cannot tell the parent which condition
            // failed.
            std::fprintf(stderr, "replaced=%d step=%s error=%s\n", outcome.ok(),
                         outcome ? "none" : platform::describe(outcome.error().step),
                         failureText(outcome).c_str());
        }
        return kept ? 0 : 1;
    });
    if (child.exited && child.code == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_TRUE(child.succeeded()) << child.describe();
}

TEST_F(BundleReplacementTest, aReplacementKilledAtAnyPointLeavesOneCompleteBundle) {
    // How long one whole replacement takes, to spread the kills over it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::replaceBundle(staged, target, matches(stagedSnapshot)).ok());
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    // The timed run installed 2.0.0, so the old bundle is rebuilt before the first kill.
    fs::remove_all(target);
    TestBundles::make(target, {.version = "1.0.0"});

    // The kill times spread over the measured length of one replacement and
    // a little past it. A loaded machine can make later runs slower than the
    // measured one, so once the schedule is spent without a finished
    // replacement, the delay keeps growing until one finishes.
    constexpr int kKills = 40;
    constexpr int kExtraKills = 12;
    int sawOld = 0;
    int sawNew = 0;
    for (int i = 0; i < kKills || (sawNew == 0 && i < kKills + kExtraKills); ++i) {
        // With a measured length of 3000 us, round 0 kills at once, round 30 at 3000 and round 39
        // at 3900. Extra rounds run only while no new bundle has been seen: round 40 waits 6000 us
        // and round 51, the last, 39000.
        const auto delay = i < kKills ? whole * i / (kKills - 10) : whole * (2 + i - kKills);
        // Flushed before the fork so that the child does not inherit a copy of buffered output.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The result is dropped, since the parent judges by what is on disk. The child leaves
            // through _exit, which skips the exit handlers and static destructors it shares with
            // the test program.
            platform::replaceBundle(staged, target, matches(stagedSnapshot)).ignore();
            ::_exit(0);
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        // Waiting makes sure the child is gone before the target is read. A child that finished
        // early keeps its process id until this wait, so the signal cannot hit another process.
        int status = 0;
        ::waitpid(child, &status, 0);

        const auto now = TestBundles::snapshot(target);
        const bool isOld = TestBundles::sameContent(now, oldSnapshot);
        const bool isNew = TestBundles::sameContent(now, stagedSnapshot);
        ASSERT_TRUE(isOld || isNew)
            << "after a kill at " << delay.count() << " us the target holds neither bundle whole";
        sawOld += isOld;
        sawNew += isNew;
        // Only a finished swap needs a reset. After a kill that left the old bundle, the next
        // round starts with whatever that kill left beside it.
        if (isNew) {
            fs::remove_all(target);
            TestBundles::make(target, {.version = "1.0.0"});
        }
    }
    // Both results must occur, or the kills did not cover the time before and after the swap.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);

    // The next replacement clears what the interrupted ones left.
    ASSERT_TRUE(platform::replaceBundle(staged, target, matches(stagedSnapshot)).ok());
    EXPECT_EQ(namesIn(installFolder), std::vector<std::string>{"Ruvo Tessro Pellar.app"});
}

}  // namespace
