// The packages a customer installs: the Debian package with the real dpkg,
// and the per-user archive with its install script, each launched from the
// desktop entry it installed and removed again with the bundle's own
// removal script. The system's package database and the folders the
// package writes are copy-on-write views private to this test's world.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppUnderTest.h"
#include "CodeSignature.h"
#include "Files.h"
#include "Fixtures.h"
#include "PrivateOverlay.h"
#include "Process.h"
#include "PropertyList.h"
#include "StandinService.h"
#include "StatusText.h"
#include "TempFolder.h"
#include "TestBundles.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The running application keeps its proxy password in a Secret Service of
// the test's own, which the removal script clears.
[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

constexpr const char* kPackage = "ruvo-tessro-pellar";
constexpr const char* kAppId = "com.ruvotessro.Pellar";
const fs::path kSystemBundle = "/opt/Ruvo Tessro Pellar.app";
const fs::path kBundleName = "Ruvo Tessro Pellar.app";
const fs::path kExecutableInBundle = "Contents/Linux/ruvo-tessro-pellar";
const fs::path kScriptInBundle = "Contents/Resources/uninstall_pellar.sh";
const fs::path kSystemEntry = "/usr/share/applications/com.ruvotessro.Pellar.desktop";
const fs::path kSystemIcon = "/usr/share/icons/hicolor/scalable/apps/com.ruvotessro.Pellar.svg";
const fs::path kSystemMetainfo = "/usr/share/metainfo/com.ruvotessro.Pellar.metainfo.xml";
const fs::path kSystemDocs = "/usr/share/doc/ruvo-tessro-pellar";

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a program with `environment` (NAME=VALUE) added to this process's
// own; its standard error joins the output.
Outcome run(const std::vector<std::string>& argv,
            const std::vector<std::string>& environment = {}) {
    std::vector<std::string> command = {"/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), argv.begin(), argv.end());
    const auto result = platform::runProcess(command, platform::OutputHandling::CaptureWithErrors);
    return {result.terminationStatus, result.standardOutput + result.error};
}

// dpkg's status of the package, empty when it knows none.
std::string packageStatus() {
    const auto query = run({"dpkg-query", "-W", "-f=${Status}", kPackage});
    return query.status == 0 ? query.output : "";
}

// The processes whose program is `executable` (by its exact path) or,
// with `home`, that run for that home: the application's web engine
// helpers, which outlive it for a moment.
std::vector<pid_t> processesRunning(const fs::path& executable, const fs::path& home = {}) {
    const std::string homeSetting = "HOME=" + home.string();
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(name) == getpid()) {
            continue;
        }
        std::error_code error;
        const fs::path program = fs::read_symlink(entry.path() / "exe", error);
        bool matches = !error && program == executable;
        if (!matches && !home.empty()) {
            const std::string environment = readWholeFile(entry.path() / "environ");
            for (std::size_t at = 0; at < environment.size() && !matches;) {
                const std::size_t end = environment.find('\0', at);
                matches = environment.compare(at, end - at, homeSetting) == 0;
                at = end == std::string::npos ? environment.size() : end + 1;
            }
        }
        if (matches) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Each process's number and command line, for a failure message.
std::string describeProcesses(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) {
        std::string command = readWholeFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        text += "\n  " + std::to_string(pid) + ": " + command;
    }
    return text;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream stream(readWholeFile(file));
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every entry below `root`, relative to it.
std::set<std::string> entriesBelow(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.insert(fs::relative(entry.path(), root).string());
    }
    return entries;
}

// A customer's throwaway home, configured for the stand-in's organisation
// in the user's preferences; by default its name holds a blank and an
// apostrophe.
class CustomerHome {
public:
    explicit CustomerHome(const std::string& name = "Ann's home") : home_(folder_ / name) {
        fs::create_directories(home_ / ".config");
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        platform::PlistDict values;
        values.set("DC", "com");
        values.set("PellarToken", std::string(StandinOrganisations::kAcmeToken));
        values.set("pathForPellar", "join");
        writeWholeFile(home_ / ".config" / (std::string(kAppId) + ".plist"),
                       platform::serializePropertyListXml(platform::PlistValue(values)));
    }

    const fs::path& path() const { return home_; }
    fs::path dataHome() const { return home_ / ".local/share"; }
    fs::path bundle() const { return home_ / "Applications" / kBundleName; }
    fs::path entry() const {
        return dataHome() / "applications" / (std::string(kAppId) + ".desktop");
    }
    fs::path icon() const {
        return dataHome() / "icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg");
    }

    fs::path logFile() const { return dataHome() / "Logs/RuvoTessro/RuvoPellar/ruvoPellar.log"; }

    // Makes the home, and the folder it sits in, the user's.
    void giveTo(uid_t uid) const {
        for (const fs::path& folder : {folder_.path(), home_}) {
            ASSERT_EQ(lchown(folder.c_str(), uid, uid), 0) << folder;
        }
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
        }
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + home_.string(), "XDG_DATA_HOME=" + dataHome().string(),
                "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                "XDG_RUNTIME_DIR=" + (home_ / "run").string()};
    }

private:
    TempFolder folder_;
    fs::path home_;
};

class PackageTest : public testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        if (!fs::exists(RUVO_DEB_PACKAGE) || !fs::exists(RUVO_USER_ARCHIVE)) {
            GTEST_SKIP() << "the build made no packages (target ruvo-packages)";
        }
        // Without it, the check afterwards could not tell this test's
        // installation from the machine's.
        ASSERT_EQ(packageStatus(), "") << "the machine itself has " << kPackage;
        AppWorld::prepare();
        service.reset();
        trees.emplace();
    }

    void TearDown() override {
        for (const auto& [executable, home] : started) {
            for (const pid_t pid : processesRunning(executable, home)) {
                kill(pid, SIGKILL);
            }
        }
        trees.reset();
        if (!IsSkipped()) {
            EXPECT_EQ(packageStatus(), "") << "the machine's package database changed";
            EXPECT_FALSE(fs::exists(kSystemBundle));
            EXPECT_FALSE(fs::exists(kSystemEntry));
        }
    }

    // Opens the desktop entry as the desktop does and waits for the
    // application it starts to load the join page; its process.
    std::optional<pid_t> launch(const fs::path& entry, const CustomerHome& home,
                                const fs::path& executable) {
        started.emplace_back(executable, home.path());
        const auto launched = run({"gio", "launch", entry.string()}, home.environment());
        EXPECT_EQ(launched.status, 0) << launched.output;
        const auto loaded = service.waitForPageEvent("loaded", 90s);
        EXPECT_TRUE(loaded) << "the join page did not load";
        const auto running = processesRunning(executable);
        EXPECT_EQ(running.size(), 1u) << executable;
        if (!loaded || running.size() != 1) {
            return std::nullopt;
        }
        // Docks and window lists match the window to the entry by its class.
        std::string windowClass;
        for (const auto& line : readLines(entry)) {
            if (line.rfind("StartupWMClass=", 0) == 0) {
                windowClass = line.substr(line.find('=') + 1);
            }
        }
        EXPECT_TRUE(runXTool({"/usr/bin/timeout", "20", "/usr/bin/xdotool", "search", "--sync",
                              "--all", "--onlyvisible", "--pid", std::to_string(running[0]),
                              "--class", "^" + windowClass + "$"}))
            << "no window of class \"" << windowClass << "\"";
        return running[0];
    }

    // The removal script, run from a private copy as the application's
    // menu runs it, so removing the bundle cannot pull it from under bash.
    Outcome uninstall(const fs::path& bundle, const CustomerHome& home) {
        TempFolder copy;
        fs::copy_file(bundle / kScriptInBundle, copy / "uninstall_pellar.sh");
        return run({"/bin/bash", (copy / "uninstall_pellar.sh").string()}, home.environment());
    }

    StandinService service = StandinService::fromEnvironment();
    std::optional<PrivateSystemTrees> trees;
    // The programs launched, with the home each ran for.
    std::vector<std::pair<fs::path, fs::path>> started;
};

TEST_F(PackageTest, theDebianPackageInstallsLaunchesAndLeavesThroughDpkg) {
    const auto installed = run({"dpkg", "-i", RUVO_DEB_PACKAGE});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(packageStatus(), "install ok installed");
    const fs::path executable = kSystemBundle / kExecutableInBundle;
    for (const auto& path :
         {executable, kSystemBundle / "Contents/Linux/ruvo-diskimage",
          kSystemBundle / kScriptInBundle, kSystemEntry, kSystemIcon, kSystemMetainfo,
          kSystemDocs / "copyright", kSystemDocs / "changelog.gz"}) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    const auto signature = platform::verifyBundleSignature(kSystemBundle);
    EXPECT_TRUE(signature) << failureText(signature);

    CustomerHome home;
    const auto pid = launch(kSystemEntry, home, executable);
    ASSERT_TRUE(pid);

    // The script ends the running copy itself before it removes it.
    const auto removed = uninstall(kSystemBundle, home);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(packageStatus().find("installed"), std::string::npos) << packageStatus();
    for (const auto& path :
         {kSystemBundle, kSystemEntry, kSystemIcon, kSystemMetainfo, kSystemDocs}) {
        EXPECT_FALSE(fs::exists(path)) << path << " after:\n" << removed.output;
    }
    EXPECT_TRUE(waitUntil([&] { return processesRunning(executable).empty(); }, 10s));
}

// The archive unpacked into a fresh folder.
class UnpackedArchive {
public:
    UnpackedArchive() {
        const auto unpacked =
            run({"tar", "-xzf", RUVO_USER_ARCHIVE, "-C", folder_.path().string()});
        if (unpacked.status != 0) {
            throw std::runtime_error("cannot unpack the archive: " + unpacked.output);
        }
        for (const auto& entry : fs::directory_iterator(folder_.path())) {
            top_ = entry.path();
        }
    }
    fs::path installer() const { return top_ / "install.sh"; }
    fs::path bundle() const { return top_ / kBundleName; }

    // Runs the installer for `home`; as root, which the tests are, it needs
    // to be told.
    Outcome install(const CustomerHome& home, bool allowRoot = true) const {
        std::vector<std::string> command = {"/bin/bash", installer().string()};
        if (allowRoot) {
            command.push_back("--allow-root");
        }
        return run(command, home.environment());
    }

private:
    TempFolder folder_;
    fs::path top_;
};

TEST_F(PackageTest, theUserArchiveInstallsLaunchesAndLeavesNothingBehind) {
    const UnpackedArchive archive;
    CustomerHome home;
    const auto before = entriesBelow(home.path());

    const auto installed = archive.install(home);
    ASSERT_EQ(installed.status, 0) << installed.output;
    const auto signature = platform::verifyBundleSignature(home.bundle());
    EXPECT_TRUE(signature) << failureText(signature);
    EXPECT_TRUE(fs::exists(home.icon()));
    const auto valid = run({"desktop-file-validate", home.entry().string()});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "");

    const fs::path executable = home.bundle() / kExecutableInBundle;
    ASSERT_TRUE(launch(home.entry(), home, executable));

    const auto removed = uninstall(home.bundle(), home);
    EXPECT_EQ(removed.status, 0) << removed.output;
    // Nothing the application ran is still writing into the home.
    EXPECT_TRUE(waitUntil([&] { return processesRunning(executable, home.path()).empty(); }, 10s))
        << "still running: " << describeProcesses(processesRunning(executable, home.path()));
    // Nothing stays but what the test made (its preferences went with the
    // rest), not even an empty folder the installer made. The runtime folder
    // is the session's scratch space, emptied when it ends, and the GPU
    // driver's shader cache, in the cache folder the web engine made, serves
    // every program.
    std::set<std::string> left;
    for (const auto& entry : entriesBelow(home.path())) {
        const bool elsewhere = entry.rfind("run/", 0) == 0 || entry == ".cache" ||
                               entry.rfind(".cache/mesa_shader_cache", 0) == 0;
        if (!before.contains(entry) && !elsewhere) {
            left.insert(entry);
        }
    }
    EXPECT_TRUE(left.empty()) << "left in the home: " << testing::PrintToString(left) << "\n"
                              << removed.output;
    EXPECT_FALSE(fs::exists(home.bundle()));
    EXPECT_FALSE(fs::exists(home.entry()));
    EXPECT_FALSE(fs::exists(home.icon()));
}

// Reads the program path the desktop's launcher started, through a stand-in
// for the installed program that records its own path.
TEST_F(PackageTest, theUserEntryStartsTheInstalledProgramWhateverTheHomeIsCalled) {
    const UnpackedArchive archive;
    const TempFolder records;
    const std::vector<std::string> names = {
        "with \"double\" quotes",
        "dollar $HOME and `tick`",
        "back\\slash \\s and \\\\",
        "semi;colon & <angle> |pipe| *star? #hash (paren) ~tilde =equals",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        CustomerHome home(names[i]);
        const auto installed = archive.install(home);
        ASSERT_EQ(installed.status, 0) << installed.output;
        const auto valid = run({"desktop-file-validate", home.entry().string()});
        EXPECT_EQ(valid.status, 0) << valid.output;
        EXPECT_EQ(valid.output, "") << readWholeFile(home.entry());

        const fs::path executable = home.bundle() / kExecutableInBundle;
        const fs::path record = records / std::to_string(i);
        fs::remove(executable);
        writeWholeFile(executable, "#!/bin/sh\nprintf '%s' \"$0\" > '" + record.string() + "'\n");
        fs::permissions(executable, fs::perms::owner_all);
        const auto launched = run({"gio", "launch", home.entry().string()}, home.environment());
        EXPECT_EQ(launched.status, 0) << launched.output;
        EXPECT_TRUE(waitUntil([&] { return fs::exists(record); }, 10s))
            << readWholeFile(home.entry());
        EXPECT_EQ(readWholeFile(record), executable.string()) << readWholeFile(home.entry());
    }
}

TEST_F(PackageTest, aReinstallReplacesTheWholeBundleAndAFailedOneKeepsTheEarlier) {
    const UnpackedArchive archive;
    CustomerHome home;
    const fs::path applications = home.path() / "Applications";
    const auto onlyTheBundleIn = [&] {
        return entriesBelow(applications).size() == entriesBelow(home.bundle()).size() + 1;
    };

    ASSERT_EQ(archive.install(home).status, 0);
    writeWholeFile(home.bundle() / "Contents/Resources/left-from-before.txt", "old");
    const auto replaced = archive.install(home);
    ASSERT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_FALSE(fs::exists(home.bundle() / "Contents/Resources/left-from-before.txt"));
    const auto signature = platform::verifyBundleSignature(home.bundle());
    EXPECT_TRUE(signature) << failureText(signature);
    EXPECT_TRUE(onlyTheBundleIn()) << testing::PrintToString(entriesBelow(applications));

    // Room for one copy and a half: the second copy beside the first runs
    // out of space part-way.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(archive.bundle())) {
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    fs::remove_all(applications);
    fs::create_directories(applications);
    const std::string size = "size=" + std::to_string(bytes * 3 / 2 + (64 << 10));
    ASSERT_EQ(mount("tmpfs", applications.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()), 0)
        << std::strerror(errno);
    ASSERT_EQ(archive.install(home).status, 0);
    writeWholeFile(home.bundle() / "Contents/Resources/left-from-before.txt", "old");
    const auto earlier = TestBundles::snapshot(home.bundle());
    const auto failed = archive.install(home);
    EXPECT_NE(failed.status, 0) << failed.output;
    EXPECT_EQ(TestBundles::snapshot(home.bundle()), earlier);
    EXPECT_TRUE(onlyTheBundleIn()) << testing::PrintToString(entriesBelow(applications));
    umount2(applications.c_str(), MNT_DETACH);
}

TEST_F(PackageTest, theInstallerRefusesWhatItCannotInstallForAUser) {
    const UnpackedArchive archive;
    struct Case {
        std::string home;
        bool allowRoot;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"Ann's home", false, "not as root"},
        {"line\nbreak", true, "line break"},
        // A launcher would look for the program before undoing the escape.
        {"100% sure %u", true, "'%'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        CustomerHome home(c.home);
        const auto before = entriesBelow(home.path());
        const auto refused = archive.install(home, c.allowRoot);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.output.find(c.said), std::string::npos) << refused.output;
        EXPECT_EQ(entriesBelow(home.path()), before);
    }
}

constexpr uid_t kNobody = 65534;
constexpr const char* kUpdateImagePath = "/agent/RuvoTessroPellar.dmg";
constexpr const char* kStagedLine =
    "Ruvo Tessro Pellar.app file copied to  RuvoPellarNative folder";
constexpr const char* kNothingStagedLine =
    "Utils::updatePellarIfNeeded There is No Updated App downloaded from server.";

// One run of an installed program for a home, as root or as a plain user,
// on the world's display, ended by closing its window as a customer does.
class InstalledRun {
public:
    InstalledRun(const fs::path& executable, const CustomerHome& home, bool asNobody)
        : home_(home) {
        std::vector<std::string> command;
        if (asNobody) {
            const std::string id = std::to_string(kNobody);
            command = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                       "--"};
        }
        command.push_back("/usr/bin/env");
        const auto settings = home.environment();
        command.insert(command.end(), settings.begin(), settings.end());
        command.push_back(executable.string());
        std::vector<char*> argv;
        for (auto& argument : command) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~InstalledRun() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    InstalledRun(const InstalledRun&) = delete;
    InstalledRun& operator=(const InstalledRun&) = delete;

    std::string log() const { return readWholeFile(home_.logFile()); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
    }

    // Closes the main window, the way out that applies a staged update,
    // and waits for the exit status.
    std::optional<int> closeWindow() {
        const auto found = runXTool({"/usr/bin/timeout", "30", "/usr/bin/xdotool", "search",
                                     "--sync", "--onlyvisible", "--pid", std::to_string(pid_)});
        if (!found || found->empty()) {
            return std::nullopt;
        }
        const std::string window = found->substr(0, found->find('\n'));
        runXTool({"/usr/bin/xdotool", "windowfocus", "--sync", window});
        runXTool({"/usr/bin/xdotool", "key", "--window", window, "ctrl+w"});
        int status = 0;
        const bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                     std::chrono::seconds(60));
        if (!ended) {
            return std::nullopt;
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    const CustomerHome& home_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// An installation that cannot update itself is told of an update and takes
// none: nothing is downloaded, and closing the window leaves the bundle as
// the package manager (or whoever copied it there) put it.
TEST_F(PackageTest, anInstallationThatCannotUpdateItselfDownloadsNothingAndStaysAsItIs) {
    RUVO_REQUIRE_FIXTURES();
    struct Case {
        const char* name;
        bool packaged;
        bool asNobody;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"the package, run by a user", true, true,
         "Updates of " + kSystemBundle.string() +
             " come through the package manager: nothing is downloaded"},
        {"the package, run by root", true, false,
         "Updates of " + kSystemBundle.string() +
             " come through the package manager: nothing is downloaded"},
        {"a copy in /opt, run by a user", false, true,
         kSystemBundle.string() + " cannot be replaced by this user: nothing is downloaded"},
    };
    const UnpackedArchive archive;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.packaged) {
            const auto installed = run({"dpkg", "-i", RUVO_DEB_PACKAGE});
            ASSERT_EQ(installed.status, 0) << installed.output;
        } else {
            ASSERT_EQ(run({"dpkg", "--purge", kPackage}).status, 0);
            fs::copy(archive.bundle(), kSystemBundle, fs::copy_options::recursive);
        }
        const auto before = TestBundles::snapshot(kSystemBundle);
        service.reset();
        CustomerHome home;
        if (c.asNobody) {
            home.giveTo(kNobody);
        }
        InstalledRun running(kSystemBundle / kExecutableInBundle, home, c.asNobody);
        ASSERT_TRUE(running.waitForLog(c.line, 90s)) << running.log();
        EXPECT_EQ(running.closeWindow(), 0) << running.log();
        EXPECT_TRUE(running.log().find(kNothingStagedLine) != std::string::npos) << running.log();
        EXPECT_TRUE(service.requestsTo(kUpdateImagePath).empty());
        EXPECT_EQ(TestBundles::snapshot(kSystemBundle), before);
    }
    fs::remove_all(kSystemBundle);
}

// The per-user installation, run by its user, updates itself at exit.
TEST_F(PackageTest, theUserInstallationStillUpdatesItself) {
    RUVO_REQUIRE_FIXTURES();
    const UnpackedArchive archive;
    CustomerHome home;
    ASSERT_EQ(archive.install(home).status, 0);
    home.giveTo(kNobody);
    ASSERT_NE(TestBundles::versionOf(home.bundle()), Fixtures::pellarVersion());

    InstalledRun running(home.bundle() / kExecutableInBundle, home, true);
    ASSERT_TRUE(running.waitForLog(kStagedLine, 90s)) << running.log();
    EXPECT_EQ(running.closeWindow(), 0) << running.log();

    EXPECT_EQ(service.requestsTo(kUpdateImagePath).size(), 1u);
    EXPECT_EQ(TestBundles::versionOf(home.bundle()), Fixtures::pellarVersion()) << running.log();
    const auto signature = platform::verifyBundleSignature(home.bundle());
    EXPECT_TRUE(signature) << failureText(signature);
}

}  // namespace
