/*
 * Tests how proxy preferences and a password become the connection settings file that other
 * programs read. The fixture points the home folder at a temporary one, fills the user's
 * preference layer and a fake credential store, runs writeConnectionSettings and captures what it
 * prints. The result is read back with Python and compared entry by entry, together with file
 * modes, leftovers and log lines. Later tests make writes fail through a file size limit, and
 * follow a legacy password from the preferences into the store.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeCredentialStore.h"
#include "Files.h"
#include "FreshProcess.h"
#include "OutputCapture.h"
#include "Preferences.h"
#include "Process.h"
#include "PropertyList.h"
#include "ProxyPassword.h"
#include "ProxySettingsFile.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::PlistValue;
using platform::Preferences;

// Logged when the folder can't be made. A first write that fails after that prints neither of
// these two lines, while a failed merge into an existing file prints the second.
const std::string kCreateFailure =
    "setupProxyDetails() : Unable to create the connection plist file at the desired path.";
const std::string kWriteFailure =
    "setupProxyDetails() : Unable to write connection settings to ConnectionSettings.plist.";

// Reads the file with Python's own property-list reader, as XML only, and
// gives each entry as [type, value], so the test sees what another program
// sees rather than what our writer meant.
json readBack(const fs::path& path) {
    static const char* const kScript =
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    d = plistlib.load(f, fmt=plistlib.FMT_XML)\n"
        "print(json.dumps({k: [type(v).__name__, v] for k, v in d.items()}))\n";
    // The program is given by its full path because runProcess does not look up bare names.
    const auto result = platform::runProcess({"/usr/bin/python3", "-c", kScript, path.string()},
                                             platform::OutputHandling::CaptureWithErrors);
    if (result.terminationStatus != 0) {
        // A failed read gives a value that equals no expected file, and the Python error in it
        // shows up in the test's failure message.
        return json{{"unreadable", result.standardOutput}};
    }
    return json::parse(result.standardOutput);
}

// Builds the same [type, value] form as readBack, so a port written as text would not match even
// with the right digits.
json expectedFile(const std::string& host, std::int64_t port, const std::string& userName,
                  const std::string& password) {
    return json{{"ProxyIpAddress", {"str", host}},
                {"ProxyServerPort", {"int", port}},
                {"UserName", {"str", userName}},
                {"Password", {"str", password}}};
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // lstat describes a link itself and not its target. The mask keeps the permission bits and
    // drops the file type; 0 stands for a path that can't be examined and matches no mode expected
    // here.
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Gives each test its own home folder, preference layers and credential store, so nothing touches
// the real user's settings.
class ProxySettingsFileTest : public ::testing::Test {
protected:
    ProxySettingsFileTest() {
        layers.managed = temp / "etc/managed/managed.plist";
        layers.user = temp / "home/.config/app.plist";
        layers.system = temp / "etc/xdg/app.plist";
        preferences = Preferences::create(layers);
    }

    // Writes to the user level. The tables below pass an empty optional to make a key missing.
    void setPreference(const std::string& key, std::optional<PlistValue> value) {
        preferences->setValue(key, std::move(value), Preferences::Level::User);
    }

    void writeSettings(const std::optional<std::string>& passwordOfThisRun = std::nullopt) {
        writeConnectionSettings(*preferences, store, passwordOfThisRun);
    }

    // Fills in a complete set of settings. The password goes to the credential store, the other
    // four into the preferences; tests then spoil one of them.
    void storeSettings(const std::string& host, std::int64_t port, bool authRequired,
                       const std::string& userName, const std::string& password) {
        setPreference("host", PlistValue(host));
        setPreference("port", PlistValue(port));
        setPreference("authRequired", PlistValue(authRequired));
        setPreference("userName", PlistValue(userName));
        store.store("password", password);
    }

    // Runs the write and returns what it printed.
    std::vector<std::string> write() {
        // Has to exist before the write, since it collects what is printed during its lifetime.
        OutputCapture output;
        writeSettings();
        return output.lines();
    }

    TempFolder temp;
    // Members are initialized from top to bottom, and the order matters: the home folder needs
    // temp, and file must be computed once home is in place, or it would point into the real home
    // folder. folder is then taken from file.
    ScopedHome home{temp / "home"};
    platform::PreferenceLayers layers;
    std::unique_ptr<Preferences> preferences;
    FakeCredentialStore store;
    const fs::path file = connectionSettingsPath();
    const fs::path folder = file.parent_path();
};

TEST_F(ProxySettingsFileTest, livesInTheLogFolderOfTheLibrary) {
    EXPECT_EQ(file, temp / "home/.local/share/Logs/RuvoTessro/ConnectionSettings.plist");
}

TEST_F(ProxySettingsFileTest, createsAPrivateFileAndFoldersWithCredentialsOnlyWhenNeeded) {
    struct Case {
        bool authRequired;
        json expected;
    };
    // The password contains a quote and XML's special characters, which must arrive unchanged
    // after escaping. Without authentication a new file still has both credential keys, with empty
    // text.
    const Case cases[] = {
        {true, expectedFile("proxy.lan", 3128, "ann", "s3cr\"t<&>")},
        {false, expectedFile("proxy.lan", 3128, "", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authRequired ? "authRequired" : "no authentication");
        // Removes the result of the row before, so the file and its folders are created anew and
        // their modes really come from this write.
        fs::remove_all(temp / "home/.local");
        storeSettings("proxy.lan", 3128, c.authRequired, "ann", "s3cr\"t<&>");
        EXPECT_EQ(write(), std::vector<std::string>{});
        EXPECT_EQ(readBack(file), c.expected);
        EXPECT_EQ(modeOf(file), 0600u);
        for (const fs::path& made : {folder, folder.parent_path(), temp / "home/.local/share"}) {
            EXPECT_EQ(modeOf(made), 0700u) << made;
        }
        // One entry means the settings file alone.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
            << "no temporary file stays behind";
    }
}

TEST_F(ProxySettingsFileTest, aFolderThatExistsKeepsItsMode) {
    fs::create_directories(folder);
    // Set explicitly, because the mode after creation depends on the umask of the test run.
    fs::permissions(folder, static_cast<fs::perms>(0755));
    storeSettings("h", 1, false, "", "");
    write();
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(ProxySettingsFileTest, writesOnlyCompleteSettingsInRange) {
    struct Case {
        const char* what;
        std::string key;
        std::optional<PlistValue> value;
        // The port the file holds afterwards, or no file.
        std::optional<std::int64_t> writtenPort;
    };
    // Each row spoils or changes a single key of otherwise complete settings. Ports from 0 to
    // 65535 count as valid, both ends included. Types are strict: a port of 8080.0 or "8080" is
    // refused, and so is 1 for a boolean.
    const Case cases[] = {
        {"port 0", "port", PlistValue(0), 0},
        {"port 65535", "port", PlistValue(65535), 65535},
        {"port 65536", "port", PlistValue(65536), std::nullopt},
        {"port -1", "port", PlistValue(-1), std::nullopt},
        {"port as text", "port", PlistValue("8080"), std::nullopt},
        {"port as a real", "port", PlistValue(8080.0), std::nullopt},
        {"port missing", "port", std::nullopt, std::nullopt},
        {"host empty", "host", PlistValue(""), std::nullopt},
        {"host a number", "host", PlistValue(1), std::nullopt},
        {"host missing", "host", std::nullopt, std::nullopt},
        {"authRequired as 1", "authRequired", PlistValue(1), std::nullopt},
        {"authRequired missing", "authRequired", std::nullopt, std::nullopt},
        {"userName missing", "userName", std::nullopt, std::nullopt},
        {"userName a boolean", "userName", PlistValue(true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An old file would make the check for absence fail and could hide a missing write.
        fs::remove_all(temp / "home/.local");
        storeSettings("proxy.lan", 8080, true, "ann", "pw");
        setPreference(c.key, c.value);
        EXPECT_EQ(write(), std::vector<std::string>{}) << "nothing is logged";
        if (c.writtenPort) {
            EXPECT_EQ(readBack(file), expectedFile("proxy.lan", *c.writtenPort, "ann", "pw"));
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST_F(ProxySettingsFileTest, thePasswordIsNeededOnlyWhenTheProxyAsksForOne) {
    storeSettings("h", 80, true, "ann", "pw");
    store.remove("password");
    EXPECT_EQ(write(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(file));

    setPreference("authRequired", PlistValue(false));
    // With authentication off the store is not needed, so its absence must neither stop the write
    // nor print anything.
    store.setAvailable(false);
    EXPECT_EQ(write(), std::vector<std::string>{});
    EXPECT_EQ(readBack(file), expectedFile("h", 80, "", ""));
}

// Host and port are replaced in either case, but the old user name and password are replaced only
// once authentication is required. Keys the writer doesn't know stay. The file starts with mode
// 0644 and must end with 0600, so a merge also tightens the mode.
TEST_F(ProxySettingsFileTest, mergeKeepsOtherKeysAndKeepsCredentialsWithoutAuthentication) {
    platform::PlistDict existing;
    existing.set("ProxyIpAddress", "old.host");
    existing.set("ProxyServerPort", 1);
    existing.set("UserName", "old user");
    existing.set("Password", "old password");
    existing.set("AgentSetting", "kept");
    existing.set("Retries", 3);
    writeWholeFile(file, platform::serializePropertyListXml(PlistValue(existing)));
    fs::permissions(file, static_cast<fs::perms>(0644));

    storeSettings("new.host", 65535, false, "ann", "pw");
    EXPECT_EQ(write(), std::vector<std::string>{});
    json expected = expectedFile("new.host", 65535, "old user", "old password");
    expected["AgentSetting"] = {"str", "kept"};
    expected["Retries"] = {"int", 3};
    EXPECT_EQ(readBack(file), expected);
    EXPECT_EQ(modeOf(file), 0600u);

    setPreference("authRequired", PlistValue(true));
    write();
    expected["UserName"] = {"str", "ann"};
    expected["Password"] = {"str", "pw"};
    EXPECT_EQ(readBack(file), expected);
}

TEST_F(ProxySettingsFileTest, aFileThatIsNotAPropertyListDictionaryIsLeftUntouched) {
    // A well-formed property list whose root is an array: it parses, but there is no dictionary to
    // merge into.
    const std::string arrayList = platform::serializePropertyListXml(
        PlistValue(platform::PlistArray{PlistValue("ProxyIpAddress"), PlistValue("h")}));
    const std::string contents[] = {"not a property list", "", "<?xml version=\"1.0\"?><plist>",
                                    arrayList, "\xff\xfe<\x00p\x00"};
    // These settings are complete, so only the existing content can stop the write.
    storeSettings("h", 80, true, "ann", "pw");
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        writeWholeFile(file, content);
        EXPECT_EQ(write(), std::vector<std::string>{});
        EXPECT_EQ(readWholeFile(file), content);
    }
}

TEST_F(ProxySettingsFileTest, aLinkAtTheFileIsNeitherFollowedNorReplaced) {
    platform::PlistDict elsewhere;
    elsewhere.set("Secret", "of another file");
    // The target is a valid dictionary on purpose: following the link would produce a successful
    // merge, and the target's content would show it.
    const std::string target = platform::serializePropertyListXml(PlistValue(elsewhere));
    writeWholeFile(temp / "elsewhere.plist", target);
    fs::create_directories(folder);
    fs::create_symlink(temp / "elsewhere.plist", file);

    storeSettings("h", 80, true, "ann", "pw");
    EXPECT_EQ(write(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(readWholeFile(temp / "elsewhere.plist"), target);
}

TEST_F(ProxySettingsFileTest, aFolderThatCannotBeMadeIsLogged) {
    // A plain file takes the name of a parent folder, so creating the folders must fail.
    writeWholeFile(temp / "home/.local/share/Logs", "a file where the folder belongs");
    storeSettings("h", 80, true, "ann", "pw");
    EXPECT_EQ(write(), std::vector<std::string>{kCreateFailure});
    EXPECT_FALSE(fs::exists(file));
}

// Runs `body` while writes fail once a file would grow past a few bytes (even
// for root), and returns what it printed. The lines go through a pipe, which
// the limit does not cover.
std::vector<std::string> printedWithFileSizeLimit(const std::function<void()>& body) {
    // Standard output is sent into a pipe that is read only after body has returned. What body
    // prints must therefore fit into the pipe's buffer, or the write would block with nobody
    // reading.
    int ends[2];
    if (::pipe(ends) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    // Pushes out text buffered earlier, which would otherwise land in the pipe and count as output
    // of body.
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // fail with an error that the code under test can handle. It stays ignored afterwards; both
    // callers run inside runInFreshProcess.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Lowers just the soft limit, to 16 bytes. The hard limit stays, so the old value can be put
    // back below.
    const rlimit lowered{16, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    body();
    // Must come before standard output is restored, or the buffered lines would miss the pipe.
    // Restoring it also closes the last write end, which lets the read loop below reach end of
    // file.
    std::fflush(stdout);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    std::string printed;
    char buffer[4096];
    for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        printed.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(ProxySettingsFileTest, aFailedMergeIsLoggedAndLeavesTheOldFileWhole) {
    platform::PlistDict existing;
    existing.set("ProxyIpAddress", "old.host");
    const std::string old = platform::serializePropertyListXml(PlistValue(existing));
    // Written before the limit applies, so only the merge can fail. The old content must survive
    // whole, with no temporary file next to it.
    writeWholeFile(file, old);
    storeSettings("new.host", 80, true, "ann", "pw");
    runInFreshProcess([&] {
        EXPECT_EQ(printedWithFileSizeLimit([this] { writeSettings(); }),
                  std::vector<std::string>{kWriteFailure});
        EXPECT_EQ(readWholeFile(file), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    });
}

TEST_F(ProxySettingsFileTest, aFailedCreateLeavesNoFileAndNoLine) {
    storeSettings("h", 80, true, "ann", "pw");
    runInFreshProcess([&] {
        EXPECT_EQ(printedWithFileSizeLimit([this] { writeSettings(); }),
                  std::vector<std::string>{});
        // The folder was made before the write failed, and nothing partial may stay in it.
        EXPECT_TRUE(fs::is_empty(folder));
    });
}

TEST_F(ProxySettingsFileTest, aLegacyPlainPasswordIsMovedIntoTheStore) {
    storeSettings("h", 80, true, "ann", "unused");
    store.remove("password");
    setPreference("password", PlistValue("legacy"));
    // Puts the legacy password on disk first. The checks at the end can then show that it left the
    // user's file too, and not just the preferences in memory.
    ASSERT_TRUE(preferences->synchronize(Preferences::Level::User));

    EXPECT_EQ(write(),
              std::vector<std::string>{
                  "proxyPassword() : Moved the proxy password into the secure credential store."});
    EXPECT_EQ(readBack(file)["Password"], json({"str", "legacy"}));
    EXPECT_EQ(store.secret("password"), "legacy");
    EXPECT_EQ(preferences->objectForKey("password"), std::nullopt);
    const auto userFile = platform::parsePropertyList(readWholeFile(layers.user));
    ASSERT_TRUE(userFile && userFile->get<platform::PlistDict>());
    EXPECT_EQ(userFile->get<platform::PlistDict>()->find("password"), nullptr);
}

// A password given as a command line argument is visible through the preferences, but it must
// neither be returned nor replace the stored one.
TEST_F(ProxySettingsFileTest, onlyTheUsersOwnLayerHoldsALegacyPassword) {
    store.store("password", "kept");
    layers.arguments = {"-password", "from the command line"};
    // Created again because the arguments were added to the layers after the fixture had built its
    // preferences.
    preferences = Preferences::create(layers);
    OutputCapture output;
    EXPECT_EQ(proxyPassword(*preferences, store), "kept");
    EXPECT_EQ(store.secret("password"), "kept");
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

// The password of this run is the one the page sent last, so it wins over
// any stored one; without either an authenticated proxy writes nothing.
TEST_F(ProxySettingsFileTest, thePasswordOfThisRunStandsInForTheStoredOne) {
    struct Case {
        const char* name;
        bool storeAvailable;
        std::optional<std::string> stored;
        std::optional<std::string> ofThisRun;
        std::optional<std::string> written;
    };
    const std::vector<Case> cases = {
        {"no store, none this run", false, std::nullopt, std::nullopt, std::nullopt},
        {"no store, one this run", false, std::nullopt, "this run", "this run"},
        {"a stored one and a newer one this run", true, "stored", "this run", "this run"},
        {"a stored one only", true, "stored", std::nullopt, "stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        // The store is available while the row is prepared and takes the row's own state only
        // right before the write.
        store.setAvailable(true);
        storeSettings("proxy.example.test", 3128, true, "ann", "");
        store.remove("password");
        if (c.stored) {
            store.store("password", *c.stored);
        }
        store.setAvailable(c.storeAvailable);
        OutputCapture output;
        writeSettings(c.ofThisRun);
        EXPECT_EQ(output.lines(), std::vector<std::string>{});
        if (c.written) {
            EXPECT_EQ(readBack(file), expectedFile("proxy.example.test", 3128, "ann", *c.written));
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// Without a store the legacy value is still used, but it must not be deleted, since it is the only
// copy. One line is logged about it.
TEST_F(ProxySettingsFileTest, aLegacyPasswordStaysWhereItIsWithoutAStore) {
    store.setAvailable(false);
    setPreference("password", PlistValue("legacy"));
    OutputCapture output;
    EXPECT_EQ(proxyPassword(*preferences, store), "legacy");
    EXPECT_EQ(preferences->objectForKey("password"), PlistValue("legacy"));
    EXPECT_EQ(output.lines().size(), 1u);
}

// With an empty host nothing can be written, so the password must not be looked up at all. A
// lookup would log a line here, as the test above shows, so the empty output proves that there was
// none.
TEST_F(ProxySettingsFileTest, settingsThatWriteNothingLeaveTheCredentialStoreAlone) {
    store.setAvailable(false);
    setPreference("password", PlistValue("legacy"));
    for (const bool authRequired : {true, false}) {
        SCOPED_TRACE(authRequired ? "authRequired" : "no authentication");
        storeSettings("", 80, authRequired, "ann", "pw");
        EXPECT_EQ(write(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(file));
    }
    // The loop ended with authentication off, so completing the host gives a file with empty
    // credentials.
    setPreference("host", PlistValue("h"));
    EXPECT_EQ(write(), std::vector<std::string>{});
    EXPECT_EQ(readBack(file), expectedFile("h", 80, "", ""));
}

TEST_F(ProxySettingsFileTest, storingAPasswordDropsTheLegacyValueAndNeverLogsIt) {
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available ? "with a store" : "without a store");
        store.setAvailable(true);
        store.remove("password");
        store.setAvailable(available);
        setPreference("password", PlistValue("legacy"));
        OutputCapture output;
        // The result tells whether the password was remembered. The legacy value goes either way,
        // as it would otherwise come back in place of the newer password.
        EXPECT_EQ(storeProxyPassword(*preferences, store, "new secret"), available);
        EXPECT_EQ(preferences->objectForKey("password"), std::nullopt);
        EXPECT_EQ(output.text().find("secret"), std::string::npos) << output.text();
        EXPECT_EQ(output.lines(),
                  available ? std::vector<std::string>{}
                            : std::vector<std::string>{
                                  "storeProxyPassword() : No secure credential store is "
                                  "available: the proxy password is used in this run only and "
                                  "cannot be remembered for later runs."});
        // Made available again so that the answer comes from the store: the new password if it was
        // saved, and nothing if it was meant for one run only.
        store.setAvailable(true);
        EXPECT_EQ(proxyPassword(*preferences, store),
                  available ? std::optional<std::string>("new secret") : std::nullopt);
    }
}

}  // namespace
