// The removal script, run for real from a temporary copy as the application
// runs it, against throwaway homes and, through private overlays over /opt,
// /usr/share and /etc in this process's mount namespace, system-wide
// installations.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppUnderTest.h"
#include "CredentialStore.h"
#include "DiskImage.h"
#include "Files.h"
#include "Paths.h"
#include "Preferences.h"
#include "PrivateOverlay.h"
#include "Process.h"
#include "ProxySettingsFile.h"
#include "RuvoAppUpgrader.h"
#include "RuvoPellarUpdater.h"
#include "Services.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "Utils.h"

namespace {

namespace fs = std::filesystem;

// The Secret Service for the stored-password cases.
[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

const std::string kBundleName = std::string(RUVO_APP_NAME) + ".app";
const fs::path kSystemBundle = fs::path("/opt") / kBundleName;
// Relative on purpose: it is joined onto the system bundle and the user bundle alike, and running
// copies are recognised in /proc by the full path this gives.
const fs::path kExecutableInBundle = "Contents/Linux/ruvo-tessro-pellar";
const std::string kDomain = RUVO_APP_ID;
const std::vector<fs::path> kSystemEntries = {
    "/usr/share/applications/" RUVO_APP_ID ".desktop",
    "/usr/share/icons/hicolor/scalable/apps/" RUVO_APP_ID ".svg",
    "/usr/share/metainfo/" RUVO_APP_ID ".metainfo.xml",
    "/usr/share/doc/ruvo-tessro-pellar/copyright",
};
// A run as root is expected to remove this layer together with its .corrupt neighbour, while the
// managed layer below must survive that same run and be reported as kept.
const fs::path kSystemLayer = "/etc/xdg/" RUVO_APP_ID ".plist";
const fs::path kManagedLayer = "/etc/" RUVO_APP_ID "/managed.plist";
constexpr const char* kPasswordName = "password";
constexpr uid_t kNobody = 65534;
// Unlike the user above, who is used by number alone, this one gets entries in the overlaid passwd
// and group files through addUser, because the script has to find a home from the id.
constexpr uid_t kUser = 4711;

// Every entry below a folder, without following links: folders as "dir",
// files with their content, links with their target text.
using Tree = std::map<std::string, std::string>;

// The root itself is not an entry, and owners and modes are not recorded, so two snapshots compare
// equal when the same paths hold the same content. Keys are full path texts in a sorted map, which
// makes the comparison independent of the order in which folders are read.
Tree snapshot(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto& entry = *it;
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "dir", and replacing the link by a real folder would go
        // unnoticed.
        if (entry.is_symlink()) {
            tree[entry.path().string()] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[entry.path().string()] = "dir";
        } else {
            tree[entry.path().string()] = "file:" + readWholeFile(entry.path());
        }
    }
    return tree;
}

// The added slash keeps siblings apart: with root "/h/Logs", the path "/h/Logs/a.log" is within it
// but "/h/Logs2" is not. A root that already ends in a slash would be compared with two and match
// nothing below it, which is why application paths pass through folderPath first.
bool isWithin(const std::string& path, const fs::path& root) {
    const std::string text = root.string();
    return path == text || path.starts_with(text + "/");
}

// Builds the expected tree after a removal: the argument is a copy, so the caller's snapshot stays
// usable for a second comparison. Roots may overlap or be absent from the tree without changing
// the result.
Tree without(Tree tree, const std::vector<fs::path>& removed) {
    std::erase_if(tree, [&](const auto& entry) {
        for (const auto& root : removed) {
            if (isWithin(entry.first, root)) {
                return true;
            }
        }
        return false;
    });
    return tree;
}

bool present(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as present. An error
    // other than absence, such as a folder that may not be searched, also counts as present, so a
    // check that something is gone cannot pass by accident.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Whether some process has `parent` as its parent.
bool hasChild(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = readWholeFile(entry.path() / "stat");
        // The program name in a stat line stands in parentheses and may itself hold spaces or
        // parentheses, so the last ") " marks its end. In "812 (a b) S 640 ..." the scan then
        // starts at "S", skips that state letter and reads 640 as the parent. Text without the
        // marker is passed over.
        const auto close = stat.rfind(") ");
        int ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) {
            return true;
        }
    }
    return false;
}

// The application's paths end folders with a slash; the trees do not.
fs::path folderPath(std::string text) {
    // The size check keeps "/" from becoming empty; "/a/b//" becomes "/a/b".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Without a program the executable is a stub script, enough for cases that just look at files.
// With one, a real binary is copied in, so that a process started from it has a /proc exe link
// pointing into the bundle. That copy fails if the executable already exists, so such a bundle
// must be new.
void makeBundle(const fs::path& bundle, const fs::path& program = {}) {
    writeWholeFile(bundle / "Contents/Info.plist", "<plist/>");
    writeWholeFile(bundle / "Contents/Resources/uninstall_pellar.sh", "#!/bin/bash\n");
    if (program.empty()) {
        writeWholeFile(bundle / kExecutableInBundle, "#!/bin/sh\n");
    } else {
        // copy_file does not make missing parent folders.
        fs::create_directories((bundle / kExecutableInBundle).parent_path());
        fs::copy_file(program, bundle / kExecutableInBundle);
    }
    fs::permissions(bundle / kExecutableInBundle, fs::perms::owner_all, fs::perm_options::add);
}

void writeExecutable(const fs::path& path, const std::string& content) {
    writeWholeFile(path, content);
    // Group and others get the execute bit too, because some runs reach these tools as a user
    // other than root.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

void chownTree(const fs::path& root, uid_t uid) {
    // lchown changes a link and not its target, so a link inside the tree that points at root's
    // files leaves those files with root. A failed assertion here leaves this function alone; the
    // calling test goes on.
    ASSERT_EQ(lchown(root.c_str(), uid, uid), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

struct ScriptRun {
    // Stays -1 unless a run fills it in, so an unset result cannot pass for a success.
    int status = -1;
    std::string output;
};

class UninstallScriptTest : public testing::Test {
protected:
    // The script sees the same HOME and XDG values as this process, through environment(), so
    // application code called by the tests and the script under test speak of the same folders.
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        // Changing owners, switching users and mounting overlays need root. The skip returns from
        // this method alone, so a derived SetUp has to ask IsSkipped before it goes on.
        if (geteuid() != 0) {
            GTEST_SKIP() << "the world runs its tests as root";
        }
        // Others may pass through, as they may through /tmp, so a run as
        // another user sees what that user would see.
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec |
                                           fs::perms::others_exec | fs::perms::group_read |
                                           fs::perms::others_read);
        fs::create_directories(home);
        // The application finds its folders the same way; the script must
        // honour the XDG variables, not assume their defaults.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "xdg-data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "xdg-config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "xdg-cache").c_str(), 1);
        // The copy lies in the temporary folder but outside the home. Tests that compare the whole
        // folder therefore also require that the script leaves its own copy in place, and clearing
        // the home between cases does not lose it.
        fs::copy_file(RUVO_SOURCE_DIR "/resources/uninstall_pellar.sh", script);
        makeTools({});
    }

    // The folder the script's PATH names: links to the system's programs
    // except those left out, and stand-ins for the package tools, which
    // answer from a state file beside them and log their calls. The real
    // ones would act on the machine's package database.
    void makeTools(const std::set<std::string>& leftOut) {
        fs::remove_all(tools);
        fs::create_directories(tools);
        for (const char* system : {"/usr/sbin", "/usr/bin"}) {
            for (const auto& entry : fs::directory_iterator(system)) {
                const auto name = entry.path().filename();
                // A name may occur in both system folders, or one folder may be a link to the
                // other; creating the same link twice would throw, so the first one found wins.
                if (!leftOut.contains(name.string()) && !present(tools / name)) {
                    fs::create_symlink(entry.path(), tools / name);
                }
            }
        }
        const std::string folderText = tools.string();
        for (const char* name : {"dpkg-query", "dpkg", "apt-get"}) {
            fs::remove(tools / name);
        }
        // The file "installed" is the whole package database. While it exists, -W reports an
        // installed status and -S names the package as owner of whatever path is asked about;
        // without it the answer is an error with status 1.
        writeExecutable(tools / "dpkg-query", R"(#!/bin/bash
here=)" + folderText + R"(
if [[ ! -e $here/installed ]]; then
    echo "dpkg-query: no packages found matching ${*: -1}" >&2
    exit 1
fi
case $1 in
    -W) printf 'install ok installed' ;;
    -S) echo "ruvo-tessro-pellar: $2" ;;
esac
)");
        // One text serves both tools, since it logs the name it was called by, giving a line such
        // as "apt-get remove -y ruvo-tessro-pellar". The call is logged before the refusal is
        // checked, so a refused attempt is still recorded. Deleting "installed" at the end makes
        // later dpkg-query calls report no package.
        const std::string remover = R"(#!/bin/bash
here=)" + folderText + R"(
echo "$(basename "$0") $*" >>"$here/calls"
[[ -e $here/refuse ]] && { echo "E: refused" >&2; exit 100; }
rm -rf "/opt/Ruvo Tessro Pellar.app" /usr/share/applications/)" +
                                    kDomain + R"(.desktop /usr/share/doc/ruvo-tessro-pellar
rm -f "$here/installed"
)";
        for (const char* name : {"dpkg", "apt-get"}) {
            if (!leftOut.contains(name)) {
                writeExecutable(tools / name, remover);
            }
        }
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> values = {"PATH=" + tools.string()};
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "DBUS_SESSION_BUS_ADDRESS"}) {
            // A variable that is unset here is left out and not passed as empty, which a script
            // could treat differently. Others, such as XDG_RUNTIME_DIR or PKEXEC_UID, have to be
            // given to run() as extra environment.
            if (const char* value = std::getenv(name)) {
                values.push_back(std::string(name) + "=" + value);
            }
        }
        return values;
    }

    // Runs the copy with only the given environment; `prefix` runs it as
    // another user.
    ScriptRun run(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& prefix = {},
                  const std::vector<std::string>& extraEnvironment = {}) const {
        // The prefix comes first, so the command reads, for example, setpriv with its options,
        // then env -i, the variables, bash, the script and its arguments. The user is thus
        // switched before anything else happens, and env -i keeps out what the tests set for other
        // purposes.
        std::vector<std::string> argv = prefix;
        argv.push_back("/usr/bin/env");
        argv.push_back("-i");
        // Extra values follow the common ones, and env applies assignments from left to right, so
        // an extra value replaces a common one of the same name.
        for (const auto& values : {environment(), extraEnvironment}) {
            argv.insert(argv.end(), values.begin(), values.end());
        }
        argv.push_back("/bin/bash");
        argv.push_back(script.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Error messages are captured too, because the tests look for refusals and usage text in
        // the same output.
        const auto result = platform::runProcess(argv, platform::OutputHandling::CaptureWithErrors);
        return {result.terminationStatus, result.standardOutput};
    }

    fs::path userBundle() const { return home / "Applications" / kBundleName; }
    // These ask the application's own path code instead of joining onto the home, so the tests
    // expect files where the application would put them.
    fs::path data() const { return platform::Paths::libraryFolder(); }
    fs::path config() const { return platform::Paths::configHome(); }
    fs::path cache() const { return platform::Paths::cacheHome(); }

    // The user-level installation as the per-user archive lays it out;
    // returns what it made.
    std::vector<fs::path> installForUser(const fs::path& program = {}) const {
        makeBundle(userBundle(), program);
        const std::vector<fs::path> entries = {
            data() / "applications" / (kDomain + ".desktop"),
            data() / "icons/hicolor/scalable/apps" / (kDomain + ".svg"),
        };
        for (const auto& entry : entries) {
            writeWholeFile(entry, "ours");
        }
        // The list holds what a removal should take, not the parent folders created on the way.
        // Folders such as applications or icons/hicolor are therefore expected to stay, unless the
        // installation recorded them as its own.
        std::vector<fs::path> made = {userBundle()};
        made.insert(made.end(), entries.begin(), entries.end());
        return made;
    }

    // What a run of the application leaves in the home, at the places the
    // application's own code names; returns the top of each.
    std::vector<fs::path> makeSupportFiles() const {
        // The trailing slash has to go, or without() would compare against a path ending in two
        // slashes and leave the folder's content in the expected tree.
        const fs::path agentFolder = folderPath(RuvoAppUpgrader::agentSupportFolder());
        const fs::path stagingFolder = folderPath(RuvoPellarUpdater::stagingFolder());
        const fs::path logFolder = data() / "Logs/RuvoTessro/RuvoPellar";
        const fs::path userLayer = platform::PreferenceLayers::forDomain(kDomain, {}).user;
        // One plain and one numbered suffix, so the script has to handle a series of set-aside
        // files; a neighbour ending in .plist.bak is expected to survive.
        const fs::path aside1 = userLayer.string() + ".corrupt";
        const fs::path aside2 = userLayer.string() + ".corrupt.1";
        writeWholeFile(RuvoAppUpgrader::installedAgentPath() + "/Contents/Info.plist", "agent");
        writeWholeFile(RuvoAppUpgrader::joinDetailsPath(), "join");
        writeWholeFile(RuvoPellarUpdater::downloadedImagePath(), "image");
        writeWholeFile(RuvoPellarUpdater::stagedBundlePath() + "/Contents/Info.plist", "staged");
        writeWholeFile(RuvoPellarUpdater::incomingBundlePath() + "/Contents/Info.plist", "partial");
        writeWholeFile(logFolder / "ruvoPellar.log", "log");
        writeWholeFile(logFolder / "ruvoPellar.log.1", "older log");
        writeWholeFile(connectionSettingsPath(), "<plist/>");
        writeWholeFile(data() / Utils::preferencesDomain() / "storage/localstorage.sqlite3", "web");
        // The space in "Version 16" makes an unquoted path in the script show up as a file left
        // behind.
        writeWholeFile(cache() / Utils::preferencesDomain() / "WebKitCache/Version 16/salt",
                       "cache");
        writeWholeFile(cache() / Utils::preferencesDomain() / "downloads/download-abc", "part");
        for (const auto& layer : {userLayer, aside1, aside2}) {
            writeWholeFile(layer, "<plist/>");
        }
        // Some entries lie inside others, which does no harm to without() and lets a test check
        // each path by itself. The top folders Logs and Application Support are not listed, since
        // whether they go depends on what else they hold.
        return {agentFolder,
                stagingFolder,
                logFolder,
                connectionSettingsPath(),
                data() / "Logs/RuvoTessro",
                data() / Utils::preferencesDomain(),
                cache() / Utils::preferencesDomain(),
                userLayer,
                aside1,
                aside2};
    }

    // Must stay the first member: the paths below are computed from it during construction, and it
    // is destroyed after them.
    TempFolder folder;
    const fs::path home = folder / "home";
    const fs::path tools = folder / "tools";
    const fs::path script = folder / "ruvo_uninstall_4242.sh";
};

// Comparing the whole temporary folder before and after catches both kinds of mistake: a file of
// ours left behind and a file of someone else taken along.
TEST_F(UninstallScriptTest, removesTheUserInstallationAndEverythingTheApplicationMade) {
    auto removed = installForUser();
    const auto support = makeSupportFiles();
    removed.insert(removed.end(), support.begin(), support.end());
    // Things of the user and of other programs beside ours.
    writeWholeFile(data() / "Application Support/OtherApp/settings.json", "theirs");
    writeWholeFile(data() / "Logs/OtherVendor/other.log", "theirs");
    writeWholeFile(data() / "applications/org.example.Other.desktop", "theirs");
    writeWholeFile(config() / "org.example.Other.plist", "theirs");
    writeWholeFile(config() / (kDomain + ".plist.bak"), "the user's");
    writeWholeFile(home / "Applications/notes.txt", "the user's");
    writeWholeFile(folder / "outside/keep.txt", "the user's");
    // This link sits inside a folder that is to be removed. A removal that followed it would
    // delete outside/keep.txt, which the tree comparison would show.
    fs::create_symlink(folder / "outside",
                       folderPath(RuvoAppUpgrader::agentSupportFolder()) / "link");
    // Taken after the last file is in place, since anything written later would look like the
    // script's doing.
    const Tree before = snapshot(folder.path());

    const ScriptRun result = run({"--skip-kill"});

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(snapshot(folder.path()), without(before, removed)) << result.output;
    // The newline ties the match to the whole path, so a line about something inside the bundle
    // does not satisfy it.
    EXPECT_NE(result.output.find("Removed " + userBundle().string() + "\n"), std::string::npos)
        << result.output;
}

TEST_F(UninstallScriptTest, removesALinkInPlaceOfAFolderButNotWhatItPointsAt) {
    installForUser();
    writeWholeFile(folder / "elsewhere/cache-file", "not ours to remove");
    // The parent folder has to exist before a link can be made in it.
    fs::create_directories(cache());
    fs::create_symlink(folder / "elsewhere", cache() / Utils::preferencesDomain());

    const ScriptRun result = run({"--skip-kill"});

    EXPECT_EQ(result.status, 0) << result.output;
    // Since present() does not follow links, this shows that the link itself is gone even though
    // its target still exists.
    EXPECT_FALSE(present(cache() / Utils::preferencesDomain()));
    EXPECT_EQ(readWholeFile(folder / "elsewhere/cache-file"), "not ours to remove");
}

// Folders the installer recorded as its own go once empty, deepest first;
// a recorded folder that holds something else, or that lies outside the
// home, stays.
TEST_F(UninstallScriptTest, removesTheEmptyFoldersTheInstallationMade) {
    installForUser();
    fs::create_directories(home / "made/by/installer");
    fs::create_directories(home / "made/too");
    writeWholeFile(home / "shared/theirs.txt", "theirs");
    fs::create_directories(folder / "outside-home");
    // Parents are written before their children, so taking the lines in order would find "made"
    // still occupied and leave it. The last line starts with the home's path but resolves to the
    // folder above the home, so a plain prefix test would wrongly accept it as inside.
    writeWholeFile(data() / kDomain / "installation-folders",
                   (home / "made").string() + "\n" + (home / "made/by").string() + "\n" +
                       (home / "made/by/installer").string() + "\n" + (home / "made/too").string() +
                       "\n" + (home / "shared").string() + "\n" +
                       (folder / "outside-home").string() + "\n" + (home / "made/../..").string() +
                       "\n");
    // Empty folders of the application without any files: the checks on Logs and Application
    // Support below expect the parents to go too once these are gone.
    fs::create_directories(data() / "Logs/RuvoTessro/RuvoPellar");
    fs::create_directories(data() / "Application Support/RuvoMeetingNative");

    const ScriptRun result = run({"--skip-kill"});

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(present(home / "made")) << result.output;
    EXPECT_EQ(readWholeFile(home / "shared/theirs.txt"), "theirs");
    EXPECT_TRUE(present(folder / "outside-home"));
    EXPECT_TRUE(present(home));
    EXPECT_FALSE(present(data() / "Logs")) << result.output;
    EXPECT_FALSE(present(data() / "Application Support")) << result.output;
}

TEST_F(UninstallScriptTest, refusesWithoutRemovingAnything) {
    // In the cases below, status 2 goes with wrong arguments and 1 with nothing to remove; "says"
    // is a part of the output, not the whole of it.
    struct Case {
        const char* name;
        bool installed;
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    // No overlay covers /opt in this fixture, so "nothing installed" and "no system-wide
    // installation" hold only on a machine that has no system-wide copy of its own.
    const Case cases[] = {
        {"nothing installed", false, {"--skip-kill"}, 1, "No installation found"},
        {"nothing installed, killing allowed", false, {}, 1, "No installation found"},
        {"unknown argument", true, {"--skip-kill", "--force"}, 2, "usage: uninstall_pellar.sh"},
        {"both parts alone",
         true,
         {"--user-only", "--system-only"},
         2,
         "usage: uninstall_pellar.sh"},
        {"no system-wide installation",
         true,
         {"--skip-kill", "--system-only"},
         1,
         "No installation found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The home is rebuilt for each case, so an installation made for one case is not found by
        // the next.
        fs::remove_all(home);
        fs::create_directories(home);
        if (c.installed) {
            installForUser();
        }
        // Left over from an earlier installation: stays when nothing is.
        makeSupportFiles();
        const Tree before = snapshot(folder.path());

        const ScriptRun result = run(c.arguments);

        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_EQ(snapshot(folder.path()), before);
    }
}

TEST_F(UninstallScriptTest, endsRunningCopiesOfTheInstalledProgramOnly) {
    // sleep serves as the program because it stays alive by itself and, once copied, runs from
    // inside the bundle.
    installForUser("/usr/bin/sleep");
    // Same file name and, below, the same first argument as the installed program, but another
    // path: a script that matched by name would end this one too.
    const fs::path lookalike = folder / "elsewhere/ruvo-tessro-pellar";
    fs::create_directories(lookalike.parent_path());
    fs::copy_file("/usr/bin/sleep", lookalike);
    auto start = [](const fs::path& program, bool ignoreTerm) {
        const pid_t pid = fork();
        if (pid == 0) {
            // An ignored signal stays ignored across exec, so the stubborn copy survives SIGTERM
            // and can be ended just by SIGKILL. The other copies get the default set explicitly,
            // in case this process ignores the signal.
            signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
            execl(program.c_str(), "ruvo-tessro-pellar", "300", static_cast<char*>(nullptr));
            // Reached when exec fails; _exit keeps the child from running the test program's exit
            // handlers.
            _exit(127);
        }
        return pid;
    };
    const pid_t installed = start(userBundle() / kExecutableInBundle, false);
    const pid_t stubborn = start(userBundle() / kExecutableInBundle, true);
    const pid_t other = start(lookalike, false);
    // The copies must have become the program before the script looks.
    for (int i = 0; i < 200 && fs::read_symlink(fs::path("/proc") / std::to_string(stubborn) /
                                                "exe") != userBundle() / kExecutableInBundle;
         ++i) {
        usleep(10000);
    }

    // The copies are children of this process, so an ended one stays listed in /proc as a zombie
    // until it is collected below, after the script has returned.
    const ScriptRun result = run({});

    // The script has returned: the copies it ended are gone by now or very
    // soon, and any still running are ended here.
    auto endedBy = [](pid_t pid) {
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    };
    EXPECT_EQ(endedBy(installed), SIGTERM) << result.output;
    EXPECT_EQ(endedBy(stubborn), SIGKILL) << result.output;
    EXPECT_EQ(endedBy(other), -1) << "the lookalike ended: " << result.output;
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(present(userBundle()));
}

TEST_F(UninstallScriptTest, waitsForTheHelpersOfARunningCopyBeforeRemovingItsData) {
    // The installed program starts a helper that, like the web engine's
    // processes, writes the website data a moment after the program ended.
    installForUser("/usr/bin/bash");
    const fs::path late = data() / "com.ruvotessro.Pellar/storage/origin";
    // It sees its parent's end by being handed to another parent, which
    // happens as the parent exits, before anyone collects it.
    const std::string helper =
        "parent() { read -r _ _ _ ppid _ < /proc/$$/stat; [ \"$ppid\" = \"$PPID\" ]; }; "
        "while parent; do sleep 0.05; done; sleep 0.3; "
        "mkdir -p \"$(dirname \"$LATE\")\" && echo late > \"$LATE\"";
    // Handed to the helper through the inherited environment. The script does not get it, as env
    // -i clears its variables.
    setenv("LATE", late.c_str(), 1);
    const pid_t installed = fork();
    if (installed == 0) {
        // The helper text is placed between single quotes and so must not contain one. The final
        // wait keeps the program alive as the helper's parent; without it, bash would exit at
        // once.
        const std::string program = "/bin/sh -c '" + helper + "' & wait";
        execl((userBundle() / kExecutableInBundle).c_str(), "ruvo-tessro-pellar", "-c",
              program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Up to 30 seconds, until the helper exists; started any earlier, the script would find a
    // program without one.
    for (int i = 0; i < 3000 && !hasChild(installed); ++i) {
        usleep(10000);
    }
    ASSERT_TRUE(hasChild(installed));

    const ScriptRun result = run({});
    int status = 0;
    waitpid(installed, &status, 0);
    // Longer than the helper's delay, so a write that the script failed to prevent or outwait has
    // happened before the folder is checked.
    usleep(800000);
    unsetenv("LATE");

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(present(data() / "com.ruvotessro.Pellar")) << result.output;
}

TEST_F(UninstallScriptTest, detachesTheImagesTheApplicationLeftAttached) {
    // The application ended while its update's image was attached.
    installForUser();
    const fs::path runtime = folder / "run";
    fs::create_directories(runtime);
    // Access for the owner alone, as the XDG specification demands of a runtime directory.
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path source = folder / "image-source";
    // The name written here is the one under which the mounted image is opened below, in
    // Volumes/Pellar Plugin.
    writeWholeFile(source / ".VolumeName", "Pellar Plugin\n");
    writeWholeFile(source / "file", "x");
    const fs::path image = data() / "Application Support/RuvoPellarNativeFolder/Update.dmg";
    fs::create_directories(image.parent_path());
    ASSERT_EQ(platform::runProcess({"/usr/bin/mksquashfs", source.string(), image.string(),
                                    "-noappend", "-all-root", "-quiet", "-no-progress"})
                  .terminationStatus,
              0);
    // Set here for the mount tool; the script gets the same value as an explicit extra, because
    // environment() does not pass it on.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto attached = platform::makeDiskImageTool(RUVO_DISKIMAGE_TOOL)->mount(image);
    ASSERT_EQ(attached.terminationStatus, 0) << attached.standardOutput;
    // Still being read, as when an update was being staged.
    std::ifstream reading(runtime / "Volumes/Pellar Plugin/file");
    ASSERT_TRUE(reading.is_open());

    const ScriptRun result = run({"--skip-kill"}, {}, {"XDG_RUNTIME_DIR=" + runtime.string()});
    unsetenv("XDG_RUNTIME_DIR");
    reading.close();

    EXPECT_EQ(result.status, 0) << result.output;
    // The mount table of this process must name nothing below the runtime folder, which shows that
    // the image was detached and not merely that its files became unreachable.
    EXPECT_EQ(readWholeFile("/proc/self/mountinfo").find(runtime.string()), std::string::npos)
        << result.output;
    EXPECT_FALSE(present(runtime / "Volumes")) << result.output;
    EXPECT_FALSE(present(image.parent_path())) << result.output;
}

// A root-owned home with a user-level installation as another user: the
// system-wide cases also hold the per-user part for the user in front.
class SystemInstallationTest : public UninstallScriptTest {
protected:
    void SetUp() override {
        UninstallScriptTest::SetUp();
        // A skip in the base method has returned to this point; going on would try to mount
        // overlays without the rights for it.
        if (IsSkipped()) {
            return;
        }
        // The overlays must be in place before the next writes, which would otherwise land in the
        // machine's own /opt, /usr/share and /etc.
        for (const char* target : {"/opt", "/usr/share", "/etc"}) {
            overlays.push_back(std::make_unique<PrivateOverlay>(target));
        }
        makeBundle(kSystemBundle);
        for (const auto& entry : kSystemEntries) {
            writeWholeFile(entry, "ours");
        }
        writeWholeFile(kSystemLayer, "<plist/>");
        writeWholeFile(kSystemLayer.string() + ".corrupt", "<plist/>");
        writeWholeFile(kManagedLayer, "<plist/>");
        writeWholeFile("/opt/OtherApp/program", "theirs");
        writeWholeFile("/usr/share/applications/org.example.Other.desktop", "theirs");
        writeWholeFile("/etc/xdg/org.example.Other.plist", "theirs");
    }

    // What a run as root should remove. The managed preferences are left out and listed with the
    // bystanders instead, since they have to survive.
    std::vector<fs::path> systemFiles() const {
        std::vector<fs::path> files = kSystemEntries;
        files.insert(files.end(),
                     {kSystemBundle, kSystemLayer, kSystemLayer.string() + ".corrupt"});
        return files;
    }
    static std::vector<fs::path> bystanders() {
        return {kManagedLayer, "/opt/OtherApp/program",
                "/usr/share/applications/org.example.Other.desktop",
                "/etc/xdg/org.example.Other.plist"};
    }

    static std::vector<std::string> asNobody() {
        const std::string id = std::to_string(kNobody);
        // Switching by number needs no password entry. Clearing the groups matters because the
        // process would otherwise keep root's supplementary groups.
        return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }

    // The user who asked for the removal through pkexec, in the private
    // password database.
    void addUser() const {
        const std::string id = std::to_string(kUser);
        // Gives a line of the form ruvotest:x:4711:4711::HOME:/bin/bash, with the home path in
        // place of HOME. It goes into the overlay on /etc, so the machine's own database is
        // untouched.
        writeWholeFile("/etc/passwd", readWholeFile("/etc/passwd") + "ruvotest:x:" + id + ":" + id +
                                          "::" + userHome.string() + ":/bin/bash\n");
        writeWholeFile("/etc/group", readWholeFile("/etc/group") + "ruvotest:x:" + id + ":\n");
        fs::create_directories(userHome);
        // Covers the still empty home. Tests that add files afterwards do so as root and have to
        // call chownTree again.
        chownTree(userHome, kUser);
    }

    // Lies beside the fixture's home, so a snapshot of that home says nothing about this user's
    // files and the two can be checked separately.
    const fs::path userHome = folder / "pkexec-home";
    std::vector<std::unique_ptr<PrivateOverlay>> overlays;
};

TEST_F(SystemInstallationTest, removesBothInstallationsAndKeepsTheManagedPreferences) {
    installForUser();
    makeSupportFiles();

    const ScriptRun result = run({"--skip-kill"});

    EXPECT_EQ(result.status, 0) << result.output;
    for (const auto& path : systemFiles()) {
        EXPECT_FALSE(present(path)) << path << "\n" << result.output;
    }
    EXPECT_FALSE(present("/usr/share/doc/ruvo-tessro-pellar"));
    for (const auto& path : bystanders()) {
        // Content is compared, not mere presence, so a bystander that was emptied or rewritten
        // would fail as well.
        EXPECT_EQ(readWholeFile(path), path == kManagedLayer ? "<plist/>" : "theirs") << path;
    }
    EXPECT_NE(result.output.find("Kept " + kManagedLayer.string()), std::string::npos)
        << result.output;
    EXPECT_FALSE(present(userBundle()));
    EXPECT_FALSE(present(folderPath(RuvoPellarUpdater::stagingFolder())));
}

// A plain user removes their own part and is told what stays; the
// system-wide part alone removes nothing without administrator rights.
TEST_F(SystemInstallationTest, withoutAdministratorRightsOnlyTheUsersPartGoes) {
    auto removed = installForUser();
    const auto support = makeSupportFiles();
    removed.insert(removed.end(), support.begin(), support.end());
    // Emptied, and the application's own.
    removed.insert(removed.end(), {data() / "Application Support", data() / "Logs"});
    // The temporary folder itself stays with root, so the user can empty the home but cannot
    // remove the home or anything beside it.
    chownTree(home, kNobody);
    const Tree before = snapshot(folder.path());

    // Runs first because it must change nothing; the snapshot taken before it can then serve the
    // second run too.
    const ScriptRun refused = run({"--skip-kill", "--system-only"}, asNobody());
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("administrator rights"), std::string::npos) << refused.output;
    EXPECT_EQ(snapshot(folder.path()), before) << refused.output;

    const ScriptRun result = run({"--skip-kill"}, asNobody());
    // The user's part is removed in full, yet the status is 1 because the system-wide bundle
    // remains.
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(snapshot(folder.path()), without(before, removed)) << result.output;
    for (const auto& path : systemFiles()) {
        EXPECT_TRUE(present(path)) << path;
    }
    EXPECT_NE(result.output.find("Still present:\n  " + kSystemBundle.string() +
                                 " (removing it needs administrator rights)\n"),
              std::string::npos)
        << result.output;
}

// The two parts the application runs one after the other, each leaving
// the other's files alone.
TEST_F(SystemInstallationTest, eachPartRemovesOnlyItsOwnFiles) {
    installForUser();
    const auto support = makeSupportFiles();
    const Tree userFiles = snapshot(folder.path());

    const ScriptRun system = run({"--skip-kill", "--system-only"});
    EXPECT_EQ(system.status, 0) << system.output;
    for (const auto& path : systemFiles()) {
        EXPECT_FALSE(present(path)) << path << "\n" << system.output;
    }
    EXPECT_EQ(snapshot(folder.path()), userFiles) << system.output;

    // The first run took the system bundle away, so it is made again to show that the user part
    // leaves it alone.
    makeBundle(kSystemBundle);
    const ScriptRun user = run({"--skip-kill", "--user-only"});
    EXPECT_EQ(user.status, 0) << user.output;
    EXPECT_TRUE(present(kSystemBundle / kExecutableInBundle)) << user.output;
    EXPECT_FALSE(present(userBundle())) << user.output;
    for (const auto& path : support) {
        EXPECT_FALSE(present(path)) << path << "\n" << user.output;
    }
    EXPECT_EQ(user.output.find(kSystemLayer.string()), std::string::npos) << user.output;
}

// The system-wide preferences an administrator wrote do not stop a user
// from removing their own installation.
TEST_F(SystemInstallationTest, removesAUserInstallationWithoutRootAndKeepsTheSystemLayer) {
    // Just the bundle goes; the other system-wide entries and both preference layers stay. The run
    // is still expected to end with 0, unlike the case where the bundle itself remains.
    fs::remove_all(kSystemBundle);
    installForUser();
    makeSupportFiles();
    chownTree(home, kNobody);

    const ScriptRun result = run({"--skip-kill"}, asNobody());

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(present(userBundle()));
    EXPECT_FALSE(present(config() / (kDomain + ".plist")));
    EXPECT_TRUE(present(kSystemLayer));
    EXPECT_NE(result.output.find("Kept " + kSystemLayer.string()), std::string::npos)
        << result.output;
}

TEST_F(SystemInstallationTest, leavesAPackagedInstallationToThePackageManager) {
    struct Case {
        const char* name;
        std::set<std::string> leftOut;
        bool refuses;
        const char* call;
    };
    const Case cases[] = {
        {"with apt", {}, false, "apt-get remove -y ruvo-tessro-pellar\n"},
        {"dpkg alone", {"apt-get"}, false, "dpkg --remove ruvo-tessro-pellar\n"},
        {"package manager fails", {}, true, "apt-get remove -y ruvo-tessro-pellar\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the call log and the state files of the previous case, so the marker files
        // have to be written after it.
        makeTools(c.leftOut);
        makeBundle(kSystemBundle);
        writeWholeFile(kSystemEntries[0], "ours");
        writeWholeFile(tools / "installed", "");
        if (c.refuses) {
            writeWholeFile(tools / "refuse", "");
        }

        const ScriptRun result = run({"--skip-kill"});

        // Equality with the whole log means exactly one call: falling back from a failed apt-get
        // to dpkg would add a second line and fail.
        EXPECT_EQ(readWholeFile(tools / "calls"), c.call) << result.output;
        if (c.refuses) {
            EXPECT_NE(result.status, 0) << result.output;
            // The run is root's and could delete the bundle itself, so its presence shows that a
            // refusal by the package manager is respected.
            EXPECT_TRUE(present(kSystemBundle / kExecutableInBundle))
                << "removed by hand while the package is installed\n"
                << result.output;
            EXPECT_NE(result.output.find("did not remove the package"), std::string::npos)
                << result.output;
        } else {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_FALSE(present(kSystemBundle));
        }
    }
}

TEST_F(SystemInstallationTest, removesTheFilesOfTheUserWhoAskedAsThatUser) {
    addUser();
    // The user's own installation, in the default XDG folders.
    const fs::path data = userHome / ".local/share";
    makeBundle(userHome / "Applications" / kBundleName);
    writeWholeFile(userHome / ".config" / (kDomain + ".plist"), "<plist/>");
    writeWholeFile(data / "Logs/RuvoTessro/RuvoPellar/ruvoPellar.log", "log");
    // A link the user planted to have root remove a folder of root's.
    writeWholeFile(folder / "roots/RuvoMeetingNative/agent.conf", "root's");
    // Seen through this link, RuvoMeetingNative looks like one of the application's folders in the
    // user's data. Root could delete it; the user cannot, since the target stays with root.
    fs::create_symlink(folder / "roots", data / "Application Support");
    chownTree(userHome, kUser);
    // The caller's own environment names root's folders, which stay.
    installForUser();
    // The environment passed to the script still names this home, so an unchanged snapshot shows
    // that the asking user's id took precedence over HOME.
    const Tree rootsBefore = snapshot(home);

    const ScriptRun result = run({"--skip-kill"}, {}, {"PKEXEC_UID=" + std::to_string(kUser)});

    EXPECT_FALSE(present(userHome / "Applications" / kBundleName)) << result.output;
    EXPECT_FALSE(present(userHome / ".config" / (kDomain + ".plist")));
    EXPECT_FALSE(present(data / "Logs/RuvoTessro"));
    EXPECT_EQ(readWholeFile(folder / "roots/RuvoMeetingNative/agent.conf"), "root's");
    EXPECT_NE(result.output.find("Could not remove " + (data / "Application Support").string()),
              std::string::npos)
        << result.output;
    // The folder behind the link could not be removed, so the run has to report failure even
    // though the rest, including the system bundle, is gone.
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_EQ(snapshot(home), rootsBefore);
    EXPECT_FALSE(present(kSystemBundle));
}

// The user's own session bus and keyring, as a desktop session has them at
// /run/user/<uid>/bus, which the script finds from the user id alone.
TEST_F(SystemInstallationTest, clearsThePasswordInTheKeyringOfTheUserWhoAsked) {
    addUser();
    makeBundle(userHome / "Applications" / kBundleName);
    chownTree(userHome, kUser);
    // Gives the test a /run/user folder of its own at the fixed path, without touching the
    // machine's.
    overlays.push_back(std::make_unique<PrivateOverlay>("/run"));
    const fs::path runtime = "/run/user/" + std::to_string(kUser);
    fs::create_directories(runtime);
    chownTree(runtime, kUser);
    // Holds the files by which the two sides take turns: the session writes "ready", the test
    // writes "removed" after the script has run, and the session then writes its two lookups. It
    // must belong to the user, since the session creates files in it.
    const fs::path signals = folder / "signals";
    fs::create_directories(signals);
    chownTree(signals, kUser);
    // Stores an item as the credential store does (its schema's name is an
    // attribute) and another application's, then waits for the removal and
    // looks both up.
    const std::string session = R"(set -euo pipefail
dbus-daemon --config-file=)" RUVO_SOURCE_DIR R"(/tests/support/private-session-bus.conf \
    --address=unix:path=$XDG_RUNTIME_DIR/bus --nofork --nopidfile 2>/dev/null &
trap 'kill $!' EXIT
for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/bus ]] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
bash )" RUVO_SOURCE_DIR R"(/tests/support/with-secret-service.sh bash -c '
    printf ours | secret-tool store --label=ours xdg:schema )" RUVO_APP_ID
                                R"(.Password name password
    printf theirs | secret-tool store --label=theirs name password application other
    touch "$0/ready"
    while [[ ! -e $0/removed ]]; do sleep 0.05; done
    secret-tool lookup xdg:schema )" RUVO_APP_ID R"(.Password name password >"$0/ours" || true
    secret-tool lookup application other >"$0/theirs" || true
' )" + signals.string() + "\n";
    // The session is started with --init-groups, which looks the user up in the password database,
    // so addUser must have run before.
    const std::string id = std::to_string(kUser);
    // Made before the fork: the child only execs.
    std::vector<std::string> command = {"/usr/bin/setpriv",
                                        "--reuid=" + id,
                                        "--regid=" + id,
                                        "--init-groups",
                                        "/usr/bin/env",
                                        "-i",
                                        "HOME=" + userHome.string(),
                                        "PATH=/usr/bin:/usr/sbin",
                                        "XDG_RUNTIME_DIR=" + runtime.string(),
                                        "/bin/bash",
                                        "-c",
                                        session};
    // These pointers lead into the strings of the command, which must therefore stay unchanged
    // until exec. The closing null pointer is how execv finds the end.
    std::vector<char*> argv;
    for (auto& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t user = fork();
    if (user == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Waits up to 10 seconds; "ready" appears after both items are stored, so the script cannot
    // run before there is something to remove.
    for (int i = 0; i < 1000 && !present(signals / "ready"); ++i) {
        usleep(10000);
    }
    ASSERT_TRUE(present(signals / "ready")) << "the user's keyring did not start";

    const ScriptRun result = run({"--skip-kill"}, {}, {"PKEXEC_UID=" + id});

    // Written before any check on the script's result, so the session can finish and the wait
    // below returns even when the removal failed.
    writeWholeFile(signals / "removed", "");
    int status = 0;
    waitpid(user, &status, 0);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Removed the stored proxy password"), std::string::npos)
        << result.output;
    // An empty file means the lookup found no item, whereas the other application's item must come
    // back unchanged.
    EXPECT_EQ(readWholeFile(signals / "ours"), "");
    EXPECT_EQ(readWholeFile(signals / "theirs"), "theirs");
}

// Each case with and without secret-tool, whose absence leaves the
// Secret Service's own D-Bus calls.
class StoredPasswordTest : public UninstallScriptTest, public testing::WithParamInterface<bool> {};

TEST_P(StoredPasswordTest, clearsOnlyTheApplicationsItem) {
    // Without the variable there is no private service, and storing the items below could reach a
    // real keyring.
    if (std::getenv("RUVO_TEST_SECRET_SERVICE") == nullptr) {
        GTEST_SKIP() << "needs the private Secret Service of tests/support/with-secret-service.sh";
    }
    if (!GetParam()) {
        // Rebuilds the script's PATH folder without the tool. The test itself can still use
        // secret-tool, because its own calls do not go through that folder.
        makeTools({"secret-tool"});
    }
    installForUser();
    auto& store = platform::applicationServices().credentials;
    // Stored through the application's own credential store, so the script has to recognise the
    // item by the attributes the application really gives it.
    ASSERT_TRUE(store.store(kPasswordName, "hunter2-proxy"));
    // This item shares the name attribute "password" with the application's, so a removal that
    // matched by name alone would take it along.
    const auto other = platform::runProcess(
        {"/bin/bash", "-c",
         "printf other-secret | secret-tool store --label=Other name password application other"},
        platform::OutputHandling::CaptureWithErrors);
    ASSERT_EQ(other.terminationStatus, 0) << other.standardOutput;

    const ScriptRun result = run({"--skip-kill"});

    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(store.lookup(kPasswordName).status, platform::CredentialStore::Status::NotFound);
    const auto kept =
        platform::runProcess({"/usr/bin/secret-tool", "lookup", "application", "other"},
                             platform::OutputHandling::Capture);
    EXPECT_EQ(kept.standardOutput, "other-secret");
    // The password itself must not appear in the script's output, whichever way the item was
    // removed.
    EXPECT_EQ(result.output.find("hunter2"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Removed the stored proxy password"), std::string::npos)
        << result.output;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSecretTool, StoredPasswordTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             // The names become part of the test names, where letters, digits and
                             // underscores are allowed.
                             return param.param ? "secretTool" : "dbusCalls";
                         });

}  // namespace
