/*
 * Checks how Paths turns environment variables into folders: data, config, cache, home and
 * volumes, and the swap of a cache folder that cannot be used. Most tests are tables of cases,
 * where a parameterised body sets the variables, calls one Paths function and compares the
 * resulting text. Each body builds a ScopedEnvironment before it calls Paths, and the destructor
 * restores the old values when the scope ends. The environment belongs to the whole process, so
 * these tests must not run on parallel threads within one process.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Files.h"
#include "Paths.h"
#include "TempFolder.h"

namespace {

using platform::Paths;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    // An empty optional unsets the variable, while an empty string sets it to nothing; the tests
    // rely on that difference. List each name once: a second entry would save the value set by the
    // first as the old one, and the destructor would restore that.
    ScopedEnvironment(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            // The text is copied before setenv or unsetenv runs, because either may invalidate the
            // pointer from getenv. A variable that was unset is stored as nullopt so that the
            // destructor unsets it again instead of leaving it empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

struct XdgCase {
    const char* variable;
    std::optional<std::string> value;
    std::string expected;
};

class XdgFolders : public testing::TestWithParam<XdgCase> {};

TEST_P(XdgFolders, honourOnlyAbsoluteValues) {
    const XdgCase& c = GetParam();
    // HOME is pinned so that the default folders have a known prefix whichever account runs the
    // test.
    ScopedEnvironment env{{"HOME", "/home/tester"}, {c.variable, c.value}};
    const std::map<std::string, std::function<std::filesystem::path()>> folders = {
        {"XDG_DATA_HOME", Paths::libraryFolder},
        {"XDG_CONFIG_HOME", Paths::configHome},
        {"XDG_CACHE_HOME", Paths::cacheHome},
    };
    // Comparing text instead of paths also catches a doubled slash, which path equality ignores. A
    // variable missing from the map makes at() throw, which fails the case.
    EXPECT_EQ(folders.at(c.variable)().string(), c.expected);
}

// Unset, empty and relative values all give the default below HOME. An absolute value is taken
// over without its trailing slash, so "/srv/data/" gives "/srv/data".
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgFolders,
    testing::Values(XdgCase{"XDG_DATA_HOME", std::nullopt, "/home/tester/.local/share"},
                    XdgCase{"XDG_DATA_HOME", "/srv/data", "/srv/data"},
                    XdgCase{"XDG_DATA_HOME", "/srv/data/", "/srv/data"},
                    XdgCase{"XDG_DATA_HOME", "relative/data", "/home/tester/.local/share"},
                    XdgCase{"XDG_DATA_HOME", "", "/home/tester/.local/share"},
                    XdgCase{"XDG_CONFIG_HOME", std::nullopt, "/home/tester/.config"},
                    XdgCase{"XDG_CONFIG_HOME", "/etc/cfg", "/etc/cfg"},
                    XdgCase{"XDG_CONFIG_HOME", "./cfg", "/home/tester/.config"},
                    XdgCase{"XDG_CACHE_HOME", std::nullopt, "/home/tester/.cache"},
                    XdgCase{"XDG_CACHE_HOME", "/var/cache/t", "/var/cache/t"}));

struct HomeRelativeCase {
    std::string suffix;
    std::string expected;
};

class HomeRelative : public testing::TestWithParam<HomeRelativeCase> {};

TEST_P(HomeRelative, mapsLibraryOntoTheDataFolderAndKeepsTheText) {
    ScopedEnvironment env{{"HOME", "/home/tester"}, {"XDG_DATA_HOME", "/data"}};
    EXPECT_EQ(Paths::homeRelative(GetParam().suffix), GetParam().expected);
}

// Only a whole "/Library" component is mapped: "/Library/" becomes "/data/", but "/LibraryExtra/x"
// stays below HOME. Trailing slashes and spaces survive, a missing leading slash is supplied for
// "notes.txt", and an empty suffix gives HOME with no slash added.
INSTANTIATE_TEST_SUITE_P(
    Cases, HomeRelative,
    testing::Values(HomeRelativeCase{"/Library/Application Support/RuvoMeetingNative/",
                                     "/data/Application Support/RuvoMeetingNative/"},
                    HomeRelativeCase{"/Library/Logs/RuvoTessro", "/data/Logs/RuvoTessro"},
                    HomeRelativeCase{"/Library", "/data"}, HomeRelativeCase{"/Library/", "/data/"},
                    HomeRelativeCase{"/LibraryExtra/x", "/home/tester/LibraryExtra/x"},
                    HomeRelativeCase{"/Documents/a b/", "/home/tester/Documents/a b/"},
                    HomeRelativeCase{"notes.txt", "/home/tester/notes.txt"},
                    HomeRelativeCase{"", "/home/tester"}));

// HOME ends in a slash here, and the expected text shows that joining must not double it.
TEST(HomeRelativeDefaults, usesTheDefaultDataFolderWithoutXdgDataHome) {
    ScopedEnvironment env{{"HOME", "/home/tester/"}, {"XDG_DATA_HOME", std::nullopt}};
    EXPECT_EQ(Paths::homeRelative("/Library/Application Support/RuvoPellarNativeFolder/"),
              "/home/tester/.local/share/Application Support/RuvoPellarNativeFolder/");
}

TEST(Home, fallsBackToThePasswordDatabaseWithoutHome) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, since getpwuid returns static storage that a later password lookup, such as
    // one inside Paths::home, may overwrite.
    const std::string expected = entry->pw_dir;
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnvironment env{{"HOME", value}};
        EXPECT_EQ(Paths::home().string(), expected);
    }
}

struct VolumesCase {
    std::optional<std::string> runtimeDir;
    std::string expected;
};

class VolumesFolder : public testing::TestWithParam<VolumesCase> {};

TEST_P(VolumesFolder, prefersTheRuntimeFolder) {
    // XDG_CACHE_HOME is unset so that the cases without a usable runtime folder end up below the
    // pinned HOME instead of the caller's own cache.
    ScopedEnvironment env{{"HOME", "/home/tester"},
                          {"XDG_CACHE_HOME", std::nullopt},
                          {"XDG_RUNTIME_DIR", GetParam().runtimeDir}};
    EXPECT_EQ(Paths::volumesFolder().string(), GetParam().expected);
}

// RUVO_APP_ID must be a string literal macro, as it is joined to its neighbours at compile time. A
// relative runtime folder counts as none and leads to the cache folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumesFolder,
    testing::Values(VolumesCase{"/run/user/1000", "/run/user/1000/Volumes"},
                    VolumesCase{std::nullopt, "/home/tester/.cache/" RUVO_APP_ID "/Volumes"},
                    VolumesCase{"run/relative", "/home/tester/.cache/" RUVO_APP_ID "/Volumes"}));

// A cache folder that cannot be made or written is replaced for the whole
// process: by a private folder in the runtime folder, or without a usable
// one by a fresh folder only this user can enter; a usable one stays.
TEST(CacheFallback, anUnusableCacheFolderGivesWayToAPrivateOne) {
    TempFolder temp;
    const std::string runtime = (temp / "run").string();
    std::filesystem::create_directories(runtime);
    const std::string file = (temp / "a-file").string();
    writeWholeFile(file, "x");
    {
        // The cache folder does not exist yet but can be created, so it counts as usable: nothing
        // is returned and the variable keeps its value.
        ScopedEnvironment env{{"XDG_CACHE_HOME", (temp / "cache").string()},
                              {"XDG_RUNTIME_DIR", runtime}};
        EXPECT_FALSE(Paths::replaceUnusableCacheHome());
        EXPECT_EQ(std::getenv("XDG_CACHE_HOME"), (temp / "cache").string());
    }
    // Neither path can become a folder: one is a device, the other lies below a regular file. This
    // holds for root too, which permission bits would not stop. The second round meets the
    // replacement folder left by the first and must accept it.
    for (const std::string& unusable : {std::string("/dev/null"), file + "/cache"}) {
        SCOPED_TRACE(unusable);
        ScopedEnvironment env{{"XDG_CACHE_HOME", unusable}, {"XDG_RUNTIME_DIR", runtime}};
        const auto fallback = Paths::replaceUnusableCacheHome();
        // An assertion that ends the test, because the lines after it dereference the optional.
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->unusable, unusable);
        EXPECT_EQ(fallback->replacement, std::filesystem::path(runtime) / RUVO_APP_ID / "cache");
        EXPECT_EQ(Paths::cacheHome(), fallback->replacement);
        EXPECT_TRUE(std::filesystem::is_directory(fallback->replacement));
    }
    {
        // With a regular file as runtime folder, nothing can be created below it, which forces the
        // last resort. TMPDIR steers the fresh folder into the test's own temporary folder; its
        // name is not known beforehand, so only the parent is compared.
        ScopedEnvironment env{{"XDG_CACHE_HOME", "/dev/null"},
                              {"XDG_RUNTIME_DIR", file},
                              {"TMPDIR", temp.path().string()}};
        const auto fallback = Paths::replaceUnusableCacheHome();
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->replacement.parent_path(), temp.path());
        struct stat status {};
        ASSERT_EQ(::stat(fallback->replacement.c_str(), &status), 0);
        // The mask drops the file type bits from st_mode. What remains must be 0700: full access
        // for the owner, none for group or others.
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(Paths::cacheHome(), fallback->replacement);
    }
}

}  // namespace
