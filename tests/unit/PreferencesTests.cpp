/*
 * Exercises the layered preference store through real property list files in a temporary folder.
 * The fixture holds the layer paths, and each open() builds a new store from them, so a second
 * open() shows what actually reached the disk. Values set on a store are pending until
 * synchronize() merges them into the file of the chosen level. Some tests need root to set up file
 * ownership, or fork a child without it, and others capture stderr because rejected files are
 * reported there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "Preferences.h"
#include "Services.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::PlistValue;
using platform::PreferenceLayers;
using platform::Preferences;
using Level = platform::Preferences::Level;

// The body goes in unescaped, so callers pass ready markup. One test compares a file with this
// exact text to show that it was not rewritten.
std::string xmlDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + body +
           "</dict>\n</plist>\n";
}

// Key and text are not escaped either; a < or & in them would break the document.
std::string entry(const std::string& key, const std::string& text) {
    return "<key>" + key + "</key><string>" + text + "</string>";
}

// The layers judge a file by its mode, so every layer file a test writes
// states the mode it needs instead of taking the umask's.
void writeWithMode(const fs::path& file, const std::string& content, fs::perms mode) {
    writeWholeFile(file, content);
    fs::permissions(file, mode);
}

// Gives 0 when the file cannot be read by stat. A file replaced through a rename gets another
// inode, so an equal number before and after means the same file is still in place.
ino_t readInode(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Sorted, because a directory iterator promises no order and the result is compared with a fixed
// list.
std::vector<std::string> folderListing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Counts lines, not occurrences: two hits in one line add 1. A last line without a newline counts
// too. For "a\nba" and "a", the first line ends at 1, the second starts at 2 and ends at the text
// size 4, start becomes 5 and the result is 2.
std::size_t linesContaining(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (text.substr(start, end - start).find(needle) != std::string::npos) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

// Keeps a missing key (no value) apart from a key whose text is empty.
std::optional<std::string> textFor(const Preferences& preferences, const std::string& key) {
    auto value = preferences.objectForKey(key);
    return value ? std::optional<std::string>(value->toText()) : std::nullopt;
}

// Sets up the folders and paths of the file layers without creating any layer file, so every layer
// starts out absent.
class PreferencesTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root_ / "managed");
        // Set explicitly because the managed layer is judged by its folder's mode as well as the
        // file's, and the umask could change what create_directory leaves.
        fs::permissions(root_ / "managed", fs::perms(0755));
        fs::create_directory(root_ / "xdg");
        layers_.managed = root_ / "managed" / "managed.plist";
        layers_.user = root_ / "home" / ".config" / "com.example.test.plist";
        layers_.system = root_ / "xdg" / "com.example.test.plist";
    }
    std::unique_ptr<Preferences> open(std::vector<std::string> arguments = {}) const {
        // Works on a copy, so arguments given to one store do not leak into the next one opened
        // from the same fixture.
        PreferenceLayers layers = layers_;
        layers.arguments = std::move(arguments);
        return Preferences::create(std::move(layers));
    }

    TempFolder root_;
    PreferenceLayers layers_;
};

// The flags say which layers hold the key DC. Each layer stores its own name as the value, so the
// text read back names the winner.
struct LayerCase {
    bool managed;
    bool arguments;
    bool user;
    bool system;
    std::optional<std::string> expected;
};

class PreferenceLayering : public PreferencesTest, public testing::WithParamInterface<LayerCase> {};

TEST_P(PreferenceLayering, theStrongestLayerHoldingTheKeyWins) {
    const LayerCase& c = GetParam();
    if (c.managed) {
        writeWithMode(layers_.managed, xmlDocument(entry("DC", "managed")), fs::perms(0644));
    }
    if (c.user) {
        writeWithMode(layers_.user, xmlDocument(entry("DC", "user")), fs::perms(0600));
    }
    if (c.system) {
        writeWithMode(layers_.system, xmlDocument(entry("DC", "system")), fs::perms(0644));
    }
    // An unrelated option is always there, to show that it neither supplies a value for DC nor
    // gets in the way of the pair after it.
    std::vector<std::string> arguments = {"--verbose"};
    if (c.arguments) {
        arguments.insert(arguments.end(), {"-DC", "arguments"});
    }
    EXPECT_EQ(textFor(*open(arguments), "DC"), c.expected);
}

// The first five rows add one layer at a time from weakest to strongest: system, user, arguments,
// managed. The last leaves out the two in the middle, so the order must hold across gaps as well.
INSTANTIATE_TEST_SUITE_P(Cases, PreferenceLayering,
                         testing::Values(LayerCase{false, false, false, false, std::nullopt},
                                         LayerCase{false, false, false, true, "system"},
                                         LayerCase{false, false, true, true, "user"},
                                         LayerCase{false, true, true, true, "arguments"},
                                         LayerCase{true, true, true, true, "managed"},
                                         LayerCase{true, false, false, true, "managed"}));

// An expected entry without a value means that the key must not be found at all.
struct ArgumentsCase {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
    // The keys the application reads; none: every dashed key counts.
    std::vector<std::string> keys = {};
};

class LaunchArguments : public PreferencesTest,
                        public testing::WithParamInterface<ArgumentsCase> {};

TEST_P(LaunchArguments, pairADashedKeyWithTheNextArgument) {
    PreferenceLayers layers = layers_;
    layers.arguments = GetParam().arguments;
    layers.argumentKeys = GetParam().keys;
    const auto preferences = Preferences::create(layers);
    for (const auto& [key, value] : GetParam().expected) {
        const auto found = preferences->objectForKey(key);
        if (value) {
            ASSERT_TRUE(found.has_value()) << key;
            // Launch values stay text even when they look like numbers.
            EXPECT_EQ(found->get<std::string>() ? *found->get<std::string>() : "(not text)", *value)
                << key;
        } else {
            EXPECT_FALSE(found.has_value()) << key;
        }
    }
}

// One leading dash is removed to form the key, so --gapplication-service becomes
// -gapplication-service. A dashed word is taken as the next key and leaves the one before it
// without a value, as in -Flag -DC eu, yet -1 and -.5 still count as values. With a repeated key
// the last one wins. Given a key list, -Xy9tok is not on it and becomes the token's value, while
// -DC is on it and leaves the token unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchArguments,
    testing::Values(ArgumentsCase{{"-DC", "eu", "-PellarToken", "12345"},
                                  {{"DC", "eu"}, {"PellarToken", "12345"}}},
                    ArgumentsCase{{"stray", "-pathForPellar", "/join"},
                                  {{"pathForPellar", "/join"}, {"stray", {}}}},
                    ArgumentsCase{{"-Port", "-1", "-Ratio", "-.5"},
                                  {{"Port", "-1"}, {"Ratio", "-.5"}}},
                    ArgumentsCase{{"-Flag", "-DC", "eu"}, {{"Flag", {}}, {"DC", "eu"}}},
                    ArgumentsCase{{"--gapplication-service", "-DC", "eu"},
                                  {{"-gapplication-service", {}}, {"DC", "eu"}}},
                    ArgumentsCase{{"-DC", "eu", "-DC", "us"}, {{"DC", "us"}}},
                    ArgumentsCase{{"-DC"}, {{"DC", {}}}},
                    ArgumentsCase{{"-", "value", "-Key", "<integer>5</integer>"},
                                  {{"Key", "<integer>5</integer>"}, {"", {}}}},
                    // With the application's keys, a value that begins with a
                    // dash is a value unless it is one of them.
                    ArgumentsCase{{"-PellarToken", "-Xy9tok", "-DC", "eu"},
                                  {{"PellarToken", "-Xy9tok"}, {"DC", "eu"}, {"Xy9tok", {}}},
                                  {"PellarToken", "DC", "pathForPellar", "WebServer"}},
                    ArgumentsCase{{"-PellarToken", "-DC", "eu"},
                                  {{"PellarToken", {}}, {"DC", "eu"}},
                                  {"PellarToken", "DC", "pathForPellar", "WebServer"}},
                    ArgumentsCase{{"-Flag", "-DC", "eu", "-pathForPellar", "--join"},
                                  {{"Flag", {}}, {"DC", "eu"}, {"pathForPellar", "--join"}},
                                  {"PellarToken", "DC", "pathForPellar", "WebServer"}}));

// The text form drops a fraction of zero, so the real 3.0 reads as "3", and true reads as "1".
TEST_F(PreferencesTest, numericValuesAreReadWithTheirTextForm) {
    writeWithMode(layers_.user,
                  xmlDocument("<key>PellarToken</key><integer>123456789</integer>"
                              "<key>ratio</key><real>1.5</real><key>whole</key><real>3.0</real>"
                              "<key>on</key><true/>"),
                  fs::perms(0600));
    const auto preferences = open();
    EXPECT_EQ(textFor(*preferences, "PellarToken"), "123456789");
    EXPECT_EQ(textFor(*preferences, "ratio"), "1.5");
    EXPECT_EQ(textFor(*preferences, "whole"), "3");
    EXPECT_EQ(textFor(*preferences, "on"), "1");
}

TEST_F(PreferencesTest, forDomainNamesTheStandardPlaces) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CONFIG_HOME", "/home/tester/cfg", 1);
    const PreferenceLayers layers = PreferenceLayers::forDomain("com.example.app", {"-DC", "eu"});
    // The environment belongs to the whole process, so it is put back before the checks. A
    // variable that was unset before is removed again, not left empty.
    saved ? setenv("XDG_CONFIG_HOME", saved->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");

    EXPECT_EQ(layers.managed, "/etc/com.example.app/managed.plist");
    EXPECT_EQ(layers.user, "/home/tester/cfg/com.example.app.plist");
    EXPECT_EQ(layers.system, "/etc/xdg/com.example.app.plist");
    EXPECT_EQ(layers.arguments, (std::vector<std::string>{"-DC", "eu"}));
}

// The managed layer is trusted only when root alone can have written it.
class ManagedLayer : public PreferencesTest {
protected:
    void SetUp() override {
        // The base version has to run first, as it creates the folders and fills in the layer
        // paths used below.
        PreferencesTest::SetUp();
        // Skipping inside SetUp also keeps the test body from running.
        if (geteuid() != 0) {
            GTEST_SKIP() << "ownership checks need root to set up root-owned files";
        }
        // Both layers hold the key, so the value read back tells whether the managed file was
        // accepted ("managed") or passed over ("user").
        writeWithMode(layers_.managed, xmlDocument(entry("DC", "managed")), fs::perms(0644));
        writeWithMode(layers_.user, xmlDocument(entry("DC", "user")), fs::perms(0600));
    }
};

TEST_F(ManagedLayer, honoursARootOwnedFileInARootOwnedFolder) {
    // Capturing starts before the store is opened, since problems with a layer file are reported
    // while it loads.
    testing::internal::CaptureStderr();
    const auto preferences = open({"-DC", "arguments"});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(textFor(*preferences, "DC"), "managed");
    // An accepted file must not cause any log output.
    EXPECT_EQ(log, "");
}

// The name becomes part of the test's name, so it may hold only letters and digits. The function
// receives an acceptable file and breaks one condition.
struct ManagedCase {
    const char* name;
    std::function<void(const fs::path& file)> spoil;
};

class ManagedLayerRejected : public ManagedLayer,
                             public testing::WithParamInterface<ManagedCase> {};

// A rejected managed file must not stop the store from working: the next layer answers, and
// exactly one log line names the file.
TEST_P(ManagedLayerRejected, isIgnoredWithOneLogLine) {
    GetParam().spoil(layers_.managed);
    testing::internal::CaptureStderr();
    const auto preferences = open();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(textFor(*preferences, "DC"), "user");
    EXPECT_EQ(linesContaining(log, layers_.managed.string()), 1u) << log;
}

// The conditions cover the folder as well as the file, because whoever can write the folder can
// swap the file. Mode 0664 lets the group write and 0646 lets others write. The sticky bit in
// 01777 does not make a folder writable by everyone acceptable.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagedLayerRejected,
    testing::Values(
        ManagedCase{"groupWritableFile",
                    [](const fs::path& file) { fs::permissions(file, fs::perms(0664)); }},
        ManagedCase{"otherWritableFile",
                    [](const fs::path& file) { fs::permissions(file, fs::perms(0646)); }},
        ManagedCase{
            "groupWritableFolder",
            [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms(0775)); }},
        ManagedCase{
            "otherWritableFolder",
            [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms(01777)); }},
        ManagedCase{"fileOwnedByAUser",
                    [](const fs::path& file) { ASSERT_EQ(chown(file.c_str(), 1000, 0), 0); }},
        ManagedCase{"folderOwnedByAUser",
                    [](const fs::path& file) {
                        // Only the folder changes hands here; the file in it still belongs to
                        // root.
                        ASSERT_EQ(chown(file.parent_path().c_str(), 1000, 1000), 0);
                    }},
        ManagedCase{"linkToAnAcceptableFile",
                    [](const fs::path& file) {
                        // The renamed file keeps its owner and mode and would pass on its own, so
                        // the link in its place is the reason for the rejection.
                        fs::rename(file, file.string() + ".real");
                        fs::create_symlink(file.string() + ".real", file);
                    }},
        ManagedCase{"unparsableFile",
                    [](const fs::path& file) {
                        // Owner and mode stay acceptable here, so only the content can be at
                        // fault.
                        writeWithMode(file, "not a property list", fs::perms(0644));
                    }}),
    [](const testing::TestParamInfo<ManagedCase>& param) { return param.param.name; });

TEST_F(PreferencesTest, userWritesAreAtomicPrivateAndMergeWithTheFile) {
    const auto preferences = open();
    preferences->setValue("DC", PlistValue("eu"), Level::User);
    preferences->setValue("Port", PlistValue(8080), Level::User);
    // A value set on the store is readable at once, before anything is written.
    EXPECT_EQ(textFor(*preferences, "DC"), "eu");
    ASSERT_TRUE(preferences->synchronize(Level::User));

    const fs::path folder = layers_.user.parent_path();
    // User settings are private: the file is readable by its owner alone, and the folder created
    // for it can be entered by its owner alone.
    EXPECT_EQ(fs::status(layers_.user).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    // A temporary file left behind by the write would appear in this listing.
    EXPECT_EQ(folderListing(folder), std::vector<std::string>{layers_.user.filename()});

    // Another writer adds a key; the next write keeps it.
    const std::string external = readWholeFile(layers_.user);
    writeWithMode(layers_.user,
                  xmlDocument(entry("DC", "eu") + "<key>Port</key><integer>8080</integer>" +
                              entry("WebServer", "written.elsewhere")),
                  fs::perms(0600));
    // Setting no value removes the key. The merge has to apply that removal and still keep
    // WebServer, which this store has not seen yet.
    preferences->setValue("Port", std::nullopt, Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));

    const auto reread = open();
    EXPECT_EQ(textFor(*reread, "DC"), "eu");
    EXPECT_EQ(textFor(*reread, "WebServer"), "written.elsewhere");
    EXPECT_EQ(reread->objectForKey("Port"), std::nullopt);
    // The store that did the writing also takes over the foreign key, without being opened again.
    EXPECT_EQ(textFor(*preferences, "WebServer"), "written.elsewhere");
    EXPECT_EQ(folderListing(folder), std::vector<std::string>{layers_.user.filename()});
}

// Each launch writes its configuration again. What the file already holds is
// not written anew, but a file with a looser mode than its level's is.
TEST_F(PreferencesTest, aWriteOfWhatTheFileHoldsLeavesItAsItIs) {
    const auto inode = [&] { return fs::exists(layers_.user) ? readInode(layers_.user) : 0; };
    const auto preferences = open();
    preferences->setValue("DC", PlistValue("eu"), Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));
    const auto written = inode();

    // The same value is set again, so there is something to synchronize but nothing in the file
    // would change.
    preferences->setValue("DC", PlistValue("eu"), Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));
    EXPECT_EQ(inode(), written) << "an unchanged file was replaced";

    // The content is still right but others may now read the file. The next synchronize must bring
    // it back to 0600 although the value is the same.
    fs::permissions(layers_.user, fs::perms(0644));
    preferences->setValue("DC", PlistValue("eu"), Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));
    EXPECT_EQ(fs::status(layers_.user).permissions(), fs::perms(0600));

    // Guards the shortcut from the other side: a value that differs must still be written.
    preferences->setValue("DC", PlistValue("us"), Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));
    EXPECT_EQ(textFor(*open(), "DC"), "us");
}

// The system file is readable by everybody (0644), unlike the user file, and a write to one level
// must not create the file of the other.
TEST_F(PreferencesTest, systemWritesGoToTheSystemLayer) {
    const auto preferences = open();
    preferences->setValue("DC", PlistValue("us"), Level::System);
    ASSERT_TRUE(preferences->synchronize(Level::System));
    EXPECT_EQ(fs::status(layers_.system).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(layers_.user));
    EXPECT_EQ(textFor(*open(), "DC"), "us");
}

// Root writes into any folder, so the failing writes run in a child process
// that has given up root.
TEST_F(PreferencesTest, failedWritesKeepTheOldFileAndThePendingValue) {
    // Readable by all, because the child below loads this file after it has stopped being root.
    writeWithMode(layers_.user, xmlDocument(entry("DC", "old")), fs::perms(0644));
    const fs::path folder = layers_.user.parent_path();
    constexpr uid_t kNobody = 65534;
    // The child must be able to pass through these parent folders, or it would fail to reach the
    // file for another reason than the one tested.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(root_ / "home", fs::perms(0755));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
    }
    // Without the write bit even the folder's owner cannot create or rename files in it, which
    // makes the replacement fail.
    fs::permissions(folder, fs::perms(0555));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is no longer root's, setgid would be
        // refused.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(100);
        }
        auto preferences = open();
        preferences->setValue("DC", PlistValue("new"), Level::User);
        preferences->setValue("DC", PlistValue("new"), Level::System);
        // Each failure has its own bit, so one exit code can report several. A code of 5, for
        // instance, means that both writes succeeded. The 100 used above lies outside the range 0
        // to 7.
        int failures = 0;
        failures |= preferences->synchronize(Level::User) ? 1 : 0;
        failures |= textFor(*preferences, "DC") == "new" ? 0 : 2;
        failures |= preferences->synchronize(Level::System) ? 4 : 0;
        // Leaves without running destructors or exit handlers, which would otherwise delete the
        // temporary folder the parent still needs.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: user write succeeded, 2: pending value lost, "
                                         "4: system write succeeded, 100: could not drop root";

    // Gives back the write permission that removing the folder's contents requires.
    fs::permissions(folder, fs::perms(0700));
    EXPECT_EQ(readWholeFile(layers_.user), xmlDocument(entry("DC", "old")));
    EXPECT_EQ(folderListing(folder), std::vector<std::string>{layers_.user.filename()});
    EXPECT_FALSE(fs::exists(layers_.system));
}

// A file that does not parse must neither block the layers below it nor be lost when the next
// write takes its place.
TEST_F(PreferencesTest, corruptUserFileIsSkippedLoggedAndKeptAsideBeforeTheNextWrite) {
    writeWithMode(layers_.user, "<plist><dict><key>DC</key><string>lost", fs::perms(0600));
    writeWithMode(layers_.system, xmlDocument(entry("DC", "system")), fs::perms(0644));

    testing::internal::CaptureStderr();
    const auto preferences = open();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesContaining(log, layers_.user.string()), 1u) << log;
    // The damaged file still shows a DC entry, but none of it is used, so the system value comes
    // through.
    EXPECT_EQ(textFor(*preferences, "DC"), "system");

    preferences->setValue("PellarToken", PlistValue("t"), Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));
    const fs::path aside = layers_.user.string() + ".corrupt";
    EXPECT_EQ(readWholeFile(aside), "<plist><dict><key>DC</key><string>lost");
    EXPECT_EQ(textFor(*open(), "PellarToken"), "t");

    // A second casualty never replaces the first one kept aside.
    writeWithMode(layers_.user, "second casualty", fs::perms(0600));
    // The same store goes on after its file was damaged from outside, so the damage must be
    // noticed at write time and not only when a store is opened.
    preferences->setValue("PellarToken", PlistValue("u"), Level::User);
    ASSERT_TRUE(preferences->synchronize(Level::User));
    EXPECT_EQ(readWholeFile(aside), "<plist><dict><key>DC</key><string>lost");
    // With .corrupt already taken, the next damaged file gets a numbered name.
    EXPECT_EQ(readWholeFile(layers_.user.string() + ".corrupt.1"), "second casualty");
    EXPECT_EQ(textFor(*open(), "PellarToken"), "u");
}

// Every thread writes a key of its own and reads its neighbour's while others synchronize. No
// update may be lost, and no read may see a value of the wrong type.
TEST_F(PreferencesTest, threadsSetReadAndSynchronizeTogether) {
    const auto preferences = open();
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&preferences, t] {
            const std::string own = "key" + std::to_string(t);
            // The threads form a ring: thread 0 reads key1, and thread 7 reads key0 because (7 +
            // 1) % 8 is 0.
            const std::string neighbour = "key" + std::to_string((t + 1) % kThreads);
            for (int round = 0; round < kRounds; ++round) {
                preferences->setValue(own, PlistValue(round), Level::User);
                const auto seen = preferences->objectForKey(neighbour);
                // The neighbour may not have written yet, so a missing value is fine. Only a value
                // that is not an integer counts as a failure.
                if (seen && seen->get<std::int64_t>() == nullptr) {
                    ADD_FAILURE() << neighbour << " holds " << seen->toText();
                }
                // Synchronizes in rounds 0, 25 and so on up to 175, eight times per thread. The
                // values of rounds 176 to 199 can therefore still be pending when the threads end.
                if (round % 25 == 0) {
                    preferences->synchronize(Level::User);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Runs after all threads have joined, to write whatever is still pending before the file is
    // read again.
    ASSERT_TRUE(preferences->synchronize(Level::User));
    const auto reread = open();
    for (int t = 0; t < kThreads; ++t) {
        // Each thread ends with round 199, so every key must hold "199". A lower number would mean
        // that an older value overwrote a newer one.
        EXPECT_EQ(textFor(*reread, "key" + std::to_string(t)), std::to_string(kRounds - 1));
    }
    EXPECT_EQ(folderListing(layers_.user.parent_path()),
              std::vector<std::string>{layers_.user.filename()});
}

// Where main installs no set of its own (tools, tests), the application's
// preferences are the built-in domain's, without launch arguments.
TEST(ApplicationPreferences, areTheBuiltInDomainsWithoutLaunchArguments) {
    const Preferences& builtIn = platform::applicationServices().preferences;
    // The macro and ".plist" are adjacent string literals, which the compiler joins into one file
    // name.
    EXPECT_EQ(builtIn.layers().user.filename(), RUVO_APP_ID ".plist");
    EXPECT_TRUE(builtIn.layers().arguments.empty());
    // Asking again must give the same object, since separate stores would not see each other's
    // pending values.
    EXPECT_EQ(&platform::applicationServices().preferences, &builtIn);
}

}  // namespace
