#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Paths.h"

namespace {

using platform::Paths;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    ScopedEnvironment(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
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
    ScopedEnvironment env{{"HOME", "/home/tester"}, {c.variable, c.value}};
    const std::map<std::string, std::function<std::filesystem::path()>> folders = {
        {"XDG_DATA_HOME", Paths::libraryFolder},
        {"XDG_CONFIG_HOME", Paths::configHome},
        {"XDG_CACHE_HOME", Paths::cacheHome},
    };
    EXPECT_EQ(folders.at(c.variable)().string(), c.expected);
}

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

TEST(HomeRelativeDefaults, usesTheDefaultDataFolderWithoutXdgDataHome) {
    ScopedEnvironment env{{"HOME", "/home/tester/"}, {"XDG_DATA_HOME", std::nullopt}};
    EXPECT_EQ(Paths::homeRelative("/Library/Application Support/RuvoPellarNativeFolder/"),
              "/home/tester/.local/share/Application Support/RuvoPellarNativeFolder/");
}

TEST(Home, fallsBackToThePasswordDatabaseWithoutHome) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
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
    ScopedEnvironment env{{"HOME", "/home/tester"},
                          {"XDG_CACHE_HOME", std::nullopt},
                          {"XDG_RUNTIME_DIR", GetParam().runtimeDir}};
    EXPECT_EQ(Paths::volumesFolder().string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumesFolder,
    testing::Values(VolumesCase{"/run/user/1000", "/run/user/1000/Volumes"},
                    VolumesCase{std::nullopt, "/home/tester/.cache/" RUVO_APP_ID "/Volumes"},
                    VolumesCase{"run/relative", "/home/tester/.cache/" RUVO_APP_ID "/Volumes"}));

}  // namespace
