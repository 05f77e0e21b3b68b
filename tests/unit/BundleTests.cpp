/*
 * Tests how a Bundle reads its identity from a folder and how a running program finds the bundle
 * around it. The first kind lays out a bundle in a temporary folder and asks Bundle::atPath about
 * it. The second needs a process whose executable lies inside the bundle, so runInside copies this
 * very binary there and starts it with an environment variable that names a report file. The
 * initializer of kReportedOwnBundle sees that variable in the child, writes down what
 * Bundle::main() found and ends the process, and the parent compares the report as one text.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Bundle.h"
#include "Files.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::Bundle;

// When this binary runs as the executable of a bundle that a test laid out,
// it reports what it finds about itself and exits before any test runs.
const bool kReportedOwnBundle = [] {
    const char* report = std::getenv("RUVO_BUNDLE_TEST_REPORT");
    if (report == nullptr) {
        return false;
    }
    // On Linux a running program can remove its own file, and /proc/self/exe then reads as the old
    // path with " (deleted)" appended. This has to come before Bundle::main() so that the lookup
    // meets that altered path.
    if (std::getenv("RUVO_BUNDLE_TEST_DELETE_SELF") != nullptr) {
        fs::remove(fs::read_symlink("/proc/self/exe"));
    }
    std::ofstream out(report);
    const auto bundle = Bundle::main();
    if (bundle) {
        // The order of the four lines is fixed because the tests compare the whole report. An
        // absent value still fills its line, as "(none)".
        out << bundle->path().string() << "\n"
            << bundle->identifier().value_or("(none)") << "\n"
            << bundle->executableName().value_or("(none)") << "\n"
            << bundle->shortVersion().value_or("(none)") << "\n";
    } else {
        out << "no bundle\n";
    }
    // std::_Exit runs no destructors and flushes no streams, so without this close the report
    // could stay in the buffer and be lost.
    out.close();
    std::_Exit(0);
}();

// The body goes in unescaped, so callers pass finished plist elements. An empty body gives a valid
// plist with an empty dictionary.
std::string infoPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

class BundleTest : public testing::Test {
protected:
    // Without info the folders are made but Info.plist is left out. Existing folders are accepted,
    // so a test that reuses a name must remove the old bundle first or its Info.plist could
    // remain.
    fs::path makeBundle(const std::string& name, const std::optional<std::string>& info) {
        const fs::path bundle = root_ / name;
        fs::create_directories(bundle / "Contents" / "Linux");
        fs::create_directories(bundle / "Contents" / "Resources");
        if (info) {
            writeWholeFile(bundle / "Contents" / "Info.plist", *info);
        }
        return bundle;
    }

    // Runs a copy of this test binary as the bundle's executable and returns
    // its report.
    std::string runInside(const fs::path& bundle, const fs::path& programInBundle,
                          bool deleteSelf = false) {
        const fs::path program = bundle / programInBundle;
        // Tests also place the program in folders that makeBundle does not create, such as
        // Contents/bin.
        fs::create_directories(program.parent_path());
        fs::copy_file("/proc/self/exe", program);
        fs::permissions(program, fs::perms(0755));
        const fs::path report = root_ / "report.txt";
        // The assignments in front of the command reach only the child, so this process stays in
        // its normal mode. The quotes keep paths with spaces, such as "Ruvo Tessro Pellar.app", in
        // one piece.
        const std::string command =
            std::string(deleteSelf ? "RUVO_BUNDLE_TEST_DELETE_SELF=1 " : "") +
            "RUVO_BUNDLE_TEST_REPORT='" + report.string() + "' '" + program.string() + "'";
        const int status = std::system(command.c_str());
        // std::system returns a wait status, from which the exit code must be extracted. EXPECT is
        // used because ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        return readWholeFile(report);
    }

    TempFolder root_;
};

TEST_F(BundleTest, readsTheIdentityFromInfoPlist) {
    const fs::path path =
        makeBundle("Ruvo Tessro Pellar.app",
                   infoPlist("<key>CFBundleIdentifier</key><string>com.example.pellar</string>"
                             "<key>CFBundleExecutable</key><string>pellar</string>"
                             "<key>CFBundleShortVersionString</key><string>2.4.1</string>"));
    const auto bundle = Bundle::atPath(path);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->path(), path);
    EXPECT_EQ(bundle->identifier(), "com.example.pellar");
    EXPECT_EQ(bundle->executableName(), "pellar");
    EXPECT_EQ(bundle->shortVersion(), "2.4.1");
    EXPECT_EQ(bundle->resourcesPath(), path / "Contents" / "Resources");
}

TEST_F(BundleTest, missingOrMistypedEntriesAreAbsent) {
    for (const std::optional<std::string>& info :
         {std::optional<std::string>(), std::optional<std::string>("not a plist"),
          std::optional<std::string>(infoPlist("<key>CFBundleIdentifier</key><integer>7</integer>"
                                               "<key>CFBundleShortVersionString</key><array/>"))}) {
        // Clears the previous round's bundle, since the case without an Info.plist must not find
        // an older one.
        fs::remove_all(root_ / "Odd.app");
        const auto bundle = Bundle::atPath(makeBundle("Odd.app", info));
        ASSERT_TRUE(bundle.has_value());
        EXPECT_EQ(bundle->identifier(), std::nullopt);
        EXPECT_EQ(bundle->executableName(), std::nullopt);
        EXPECT_EQ(bundle->shortVersion(), std::nullopt);
    }
}

// Only the exact marker the package build writes makes a bundle the
// package manager's.
TEST_F(BundleTest, knowsWhetherThePackageManagerInstalledIt) {
    struct Case {
        const char* name;
        std::string entries;
        bool packageManaged;
    };
    const std::vector<Case> cases = {
        {"marked", "<key>RuvoInstalledBy</key><string>package</string>", true},
        {"not marked", "", false},
        {"another installer", "<key>RuvoInstalledBy</key><string>archive</string>", false},
        {"not a text", "<key>RuvoInstalledBy</key><true/>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "Marked.app");
        const auto bundle = Bundle::atPath(makeBundle("Marked.app", infoPlist(c.entries)));
        ASSERT_TRUE(bundle.has_value());
        EXPECT_EQ(bundle->installedByPackageManager(), c.packageManaged);
    }
}

TEST_F(BundleTest, aPathThatIsNoFolderIsNoBundle) {
    writeWholeFile(root_ / "file.app", "x");
    EXPECT_FALSE(Bundle::atPath(root_ / "file.app").has_value());
    EXPECT_FALSE(Bundle::atPath(root_ / "missing.app").has_value());
}

TEST_F(BundleTest, aTestBinaryOutsideABundleHasNoMainBundle) {
    // The initializer either returns false or ends the process, so a test can only ever see false
    // here.
    ASSERT_FALSE(kReportedOwnBundle);
    EXPECT_FALSE(Bundle::main().has_value());
}

TEST_F(BundleTest, theRunningProgramFindsItsBundleTwoFoldersUp) {
    const fs::path path =
        makeBundle("Ruvo Tessro Pellar.app",
                   infoPlist("<key>CFBundleIdentifier</key><string>com.example.pellar</string>"
                             "<key>CFBundleExecutable</key><string>ruvo-tessro-pellar</string>"
                             "<key>CFBundleShortVersionString</key><string>1.0.0</string>"));
    EXPECT_EQ(runInside(path, "Contents/Linux/ruvo-tessro-pellar"),
              path.string() + "\ncom.example.pellar\nruvo-tessro-pellar\n1.0.0\n");
}

TEST_F(BundleTest, findsItsBundleAfterItsExecutableWasReplaced) {
    const fs::path path = makeBundle(
        "Pellar.app", infoPlist("<key>CFBundleIdentifier</key><string>com.example.p</string>"));
    // The file is called "pellar" but the report says "(none)": the executable name comes from
    // Info.plist, not from the running file.
    EXPECT_EQ(runInside(path, "Contents/Linux/pellar", true),
              path.string() + "\ncom.example.p\n(none)\n(none)\n");
}

TEST_F(BundleTest, aProgramInAnyOtherFolderHasNoMainBundle) {
    const fs::path path = makeBundle("Other.app", infoPlist(""));
    // This folder has the right depth but the wrong name. The second program below sits in a
    // folder with the right name, but not under Contents.
    EXPECT_EQ(runInside(path, "Contents/bin/program"), "no bundle\n");
    fs::remove(path / "Contents" / "bin" / "program");
    EXPECT_EQ(runInside(path, "Linux/program"), "no bundle\n");
}

}  // namespace
