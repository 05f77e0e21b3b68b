#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FileManager.h"
#include "Files.h"
#include "FreshProcess.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "ScriptedHttpClient.h"
#include "SessionDetails.h"
#include "TempFolder.h"
#include "TestServices.h"
#include "Utils.h"

namespace {

void writePlist(const std::filesystem::path& path, const platform::PlistDict& values) {
    writeWholeFile(path, platform::serializePropertyListXml(platform::PlistValue(values)));
}

// Text that cannot be parsed, or whose top value is no dictionary, gives an empty dictionary, so a
// test sees missing keys and not an invalid access.
platform::PlistDict readPlist(const std::filesystem::path& path) {
    auto value = platform::parsePropertyList(readWholeFile(path));
    return value && value->get<platform::PlistDict>() ? *value->get<platform::PlistDict>()
                                                      : platform::PlistDict();
}

class UtilsTest : public ::testing::Test {
protected:
    // Sets the paths of all layers but writes only the managed and user files, and only when they
    // are given values; the system file is never laid out here. It may be called again to replace
    // the preferences, but files written by an earlier call stay.
    void install(std::vector<std::string> arguments, const platform::PlistDict& managed = {},
                 const platform::PlistDict& user = {}) {
        layers.managed = temp / "etc/managed/managed.plist";
        layers.arguments = std::move(arguments);
        layers.user = temp / "home/.config/app.plist";
        layers.system = temp / "etc/xdg/app.plist";
        if (!managed.empty()) {
            writePlist(layers.managed, managed);
            // Sets the modes outright, whatever the umask, so that neither the managed folder nor
            // its file is writable by group or others.
            chmod(layers.managed.parent_path().c_str(), 0755);
            chmod(layers.managed.c_str(), 0644);
        }
        if (!user.empty()) {
            writePlist(layers.user, user);
        }
        // Comes last, so the files are in place whether they are read now or on a later lookup.
        own.preferences = platform::Preferences::create(layers);
    }

    // Needs an earlier install, which is what fills own.preferences in this fixture.
    platform::Preferences& preferences() { return *own.preferences; }
    platform::Services services() const { return own.services(); }

    // Installs a client answering `response` in this test's services.
    ScriptedHttpClient& answerWith(platform::HttpResponse response) {
        auto client = std::make_unique<ScriptedHttpClient>(std::move(response));
        // Taken before the move, because client is null afterwards. The reference holds until
        // own.http is replaced.
        auto& installed = *client;
        own.http = std::move(client);
        return installed;
    }

    TempFolder temp;
    ScopedHome home{temp / "home"};
    platform::PreferenceLayers layers;
    TestServices own;
    platform::FileManager files;
};

platform::PlistDict dictOf(
    std::initializer_list<std::pair<const char*, platform::PlistValue>> items) {
    platform::PlistDict dict;
    for (const auto& [key, value] : items) {
        dict.set(key, value);
    }
    return dict;
}

// A client whose request fails in a way no expected failure does: it throws
// something that is not even a std::exception.
class ThrowingHttpClient : public platform::HttpClient {
public:
    // Only the blocking send throws. The asynchronous calls drop their callbacks, so a request
    // sent through them is never answered.
    platform::HttpResponse send(const platform::HttpRequest&) override { throw 42; }
    void sendAsync(platform::HttpRequest, std::function<void(platform::HttpResponse)>) override {}
    void download(platform::HttpRequest, std::function<void(platform::DownloadResult)>) override {}
    void waitForPendingRequests() override {}
};

}  // namespace

TEST_F(UtilsTest, launchArgumentsBeatUserPreferencesAndManagedValuesBeatBoth) {
    // Each key tests one step of the order. DC is "eu" in the arguments and "in" in the user file,
    // pathForPellar is "join" in the arguments and "managed-join" in the managed file, and
    // PellarToken stands in the user file alone, as a number.
    install({"-DC", "eu", "-pathForPellar", "join"}, dictOf({{"pathForPellar", "managed-join"}}),
            dictOf({{"DC", "in"}, {"PellarToken", platform::PlistValue(std::int64_t{123456})}}));
    LogCapture log;
    EXPECT_EQ(Utils::preferenceForKey(preferences(), "DC"), "eu");
    EXPECT_EQ(Utils::preferenceForKey(preferences(), "pathForPellar"), "managed-join");
    // A numeric value is handed on in its text form.
    EXPECT_EQ(Utils::preferenceForKey(preferences(), "PellarToken"), "123456");
    EXPECT_EQ(Utils::preferenceForKey(preferences(), "WebServer"), std::nullopt);

    const auto lines = log.messages();
    // Four lookups, four lines: the key that was not found is logged too. The check is fatal
    // because fixed positions are read below.
    ASSERT_EQ(lines.size(), 4u) << log.text();
    EXPECT_EQ(lines[0],
              "Utils::preferenceForKey : Key 'DC' resolved via NSUserDefaults search list "
              "(managed/user/system): eu");
    // The token's value is kept out of the log, while the data centre's is written in full.
    EXPECT_EQ(lines[2],
              "Utils::preferenceForKey : Key 'PellarToken' resolved via NSUserDefaults search "
              "list (managed/user/system): <redacted>");
    EXPECT_EQ(lines[3],
              "Utils::preferenceForKey : Key 'WebServer' not found in any defaults domain "
              "(managed/user/system)");
}

TEST_F(UtilsTest, syncCopiesEveryPresentKeyToUserAndSystemLevels) {
    // The values come from different layers, two from the arguments and one from the user file, so
    // the sync has to write what each key resolves to and not copy a single layer.
    install({"-DC", "eu", "-WebServer", "help.example.test"}, {},
            dictOf({{"PellarToken", "token-from-user"}}));
    LogCapture log;
    Utils::syncConfigToAllLevels(preferences());
    EXPECT_TRUE(log.contains(
        "Utils::syncConfigToAllLevels : Config synced to both user-level and system-level "
        "preferences."));
    for (const auto& path : {layers.user, layers.system}) {
        const auto stored = readPlist(path);
        ASSERT_TRUE(stored.find("DC")) << path;
        EXPECT_EQ(stored.find("DC")->toText(), "eu");
        EXPECT_EQ(stored.find("WebServer")->toText(), "help.example.test");
        EXPECT_EQ(stored.find("PellarToken")->toText(), "token-from-user");
        // A key that no layer sets must not be written at either level, not even as an empty
        // entry.
        EXPECT_FALSE(stored.find("pathForPellar"));
    }
    struct stat info {};
    ASSERT_EQ(stat(layers.user.c_str(), &info), 0);
    // The file type bits are masked away to leave the permissions. The file holds the token, so
    // only its owner may read or write it.
    EXPECT_EQ(info.st_mode & ~S_IFMT, 0600u);
    EXPECT_FALSE(log.text().find("token-from-user") != std::string::npos) << log.text();
}

TEST_F(UtilsTest, syncWithNothingConfiguredSaysSoAndWritesNothing) {
    install({});
    LogCapture log;
    Utils::syncConfigToAllLevels(preferences());
    EXPECT_TRUE(log.contains("Utils::syncConfigToAllLevels : No config values found to sync."));
    // A sync with no values must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(layers.user));
}

TEST_F(UtilsTest, withoutTokenNoRequestIsMadeAndTheCustomDomainStaysOff) {
    runInFreshProcess([&] {
        // The token is present but empty. It is stored as an empty text further down, not as
        // absent, yet it counts as missing when the request is decided on.
        install({"-DC", "eu", "-PellarToken", "", "-pathForPellar", "join"});
        LogCapture log;
        Utils::parseCommandLineArgs(services());
        auto& session = SessionDetails::getInstance();
        EXPECT_EQ(session.dcName(), "eu");
        EXPECT_EQ(session.plistDcName(), "eu");
        // The server name is built from the data centre: "eu" gives "pellar-eu." followed by the
        // vendor domain. Without a custom domain all three server fields hold this same name.
        EXPECT_EQ(session.webServerName(), "pellar-eu." RUVO_VENDOR_DOMAIN);
        EXPECT_EQ(session.plistWebServerName(), "pellar-eu." RUVO_VENDOR_DOMAIN);
        EXPECT_EQ(session.staticWebServerName(), "pellar-eu." RUVO_VENDOR_DOMAIN);
        EXPECT_EQ(session.pathForPellar(), "join");
        EXPECT_EQ(session.pellarToken(), "");
        EXPECT_EQ(session.customDomainEnabled(), "false");
        EXPECT_TRUE(log.contains(
            "Utils::parseCommandLineArgs : Pellar Token is null, skipping getCustomDomain call."));
        EXPECT_FALSE(log.contains("Fetching Custom Domain"));
    });
}

TEST_F(UtilsTest, withoutDataCentreTheServerFieldsStayAbsent) {
    runInFreshProcess([&] {
        install({"-WebServer", "help.example.test"});
        LogCapture log;
        Utils::parseCommandLineArgs(services());
        auto& session = SessionDetails::getInstance();
        EXPECT_EQ(session.dcName(), std::nullopt);
        EXPECT_EQ(session.plistDcName(), std::nullopt);
        // The WebServer value given above does not reach the session without a data centre, and
        // the log line below shows it as (null) as well.
        EXPECT_EQ(session.webServerName(), std::nullopt);
        EXPECT_EQ(session.plistWebServerName(), std::nullopt);
        EXPECT_EQ(session.staticWebServerName(), std::nullopt);
        // This field is filled even without a data centre, and its text ends in a slash, which the
        // comparison requires.
        EXPECT_EQ(
            session.ruvoPellarNativeFolder(),
            (temp / "home/.local/share/Application Support/RuvoPellarNativeFolder/").string());
        EXPECT_TRUE(
            log.contains("Utils::parseCommandLineArgs : Arguments Read From Preferences => "
                         "WebServerName : (null) , PellarToken : (null) , DC = (null)"));
    });
}

TEST_F(UtilsTest, foldersAreCreatedOnceAndThenReportedPresent) {
    install({});
    const auto support = temp / "home/.local/share/Application Support";
    {
        // The inner scope ends this capture before the second one starts, so each list holds only
        // the messages of its own two calls.
        LogCapture log;
        Utils::createRuvoMeetingNativeFolder(files);
        Utils::createRuvoPellarNativeFolder(files);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "Utils::createRuvoMeetingNativeFolder Ruvo Meeting Native Folder Created...",
                      "Utils::createRuvoPellarNativeFolder Ruvo Pellar Native Folder Created..."}));
    }
    // Looks at the disk as well, since the log alone would not prove that the folders exist.
    EXPECT_TRUE(std::filesystem::is_directory(support / "RuvoMeetingNative"));
    EXPECT_TRUE(std::filesystem::is_directory(support / "RuvoPellarNativeFolder"));
    LogCapture log;
    Utils::createRuvoMeetingNativeFolder(files);
    Utils::createRuvoPellarNativeFolder(files);
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{
            "Utils::createRuvoMeetingNativeFolder Ruvo Meeting Native folder Already Present",
            "Utils::createRuvoPellarNativeFolder Ruvo Pellar Native folder Already Present"}));
}

TEST_F(UtilsTest, aFolderThatCannotBeCreatedIsOnlyLogged) {
    install({});
    // A file where the Library folder should be makes creation fail.
    writeWholeFile(temp / "home/.local/share", "not a folder");
    LogCapture log;
    Utils::createRuvoMeetingNativeFolder(files);
    // Reaching this line shows that the failure did not leave the call as an exception; the single
    // message is the trace checked here.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Utils::createRuvoMeetingNativeFolder Failed to Create "
                                        "Ruvo Meeting Native Folder..."}));
}

// The request sent ahead of start-up is the one the launch waits for, and
// the launch logs it as its own; one for a configuration that no longer
// holds is not taken.
TEST_F(UtilsTest, aPrefetchedCustomDomainRequestIsTakenOnlyForTheSameAddress) {
    // The service_domain inside representation is the value that later replaces the server name
    // built from the data centre.
    const auto answer = ScriptedHttpClient::answer(
        200, R"({"representation":{"service_domain":"help.example.test"}})");
    runInFreshProcess([&] {
        install({"-DC", "eu", "-PellarToken", "token-42"});
        auto& client = answerWith(answer);
        {
            // A capture of its own shows that the prefetch logs nothing, so the request lines
            // found later come from the launch.
            LogCapture quiet;
            Utils::prefetchCustomDomain(services());
            EXPECT_EQ(quiet.messages(), std::vector<std::string>{});
        }
        LogCapture log;
        Utils::parseCommandLineArgs(services());
        // One request for both calls: the launch took the answer to the prefetch and did not send
        // its own.
        EXPECT_EQ(client.requests().size(), 1u);
        auto& session = SessionDetails::getInstance();
        EXPECT_EQ(session.webServerName(), "help.example.test");
        EXPECT_EQ(session.customDomainEnabled(), "true");
        EXPECT_TRUE(log.contains("Utils::getCustomDomain : Requesting URL : https://pellar-eu."));
        EXPECT_TRUE(log.contains("Utils::getCustomDomain : Status code : 200")) << log.text();
    });
    runInFreshProcess([&] {
        install({"-DC", "eu", "-PellarToken", "token-42"});
        auto& client = answerWith(answer);
        Utils::prefetchCustomDomain(services());
        // Replaces the preferences but not the client, so both requests are counted in one place.
        // The token is part of the address, and changing it from 42 to 43 means that the
        // prefetched request no longer matches.
        install({"-DC", "eu", "-PellarToken", "token-43"});
        Utils::parseCommandLineArgs(services());
        const auto requests = client.requests();
        // The first entry is the prefetch and the second the launch's own request, which must
        // carry the new token.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].url.find("pellar_token=token-43"), std::string::npos);
    });
}

TEST_F(UtilsTest, anyExceptionInTheCustomDomainRequestIsLoggedAndTheLaunchValuesStay) {
    runInFreshProcess([&] {
        install({"-DC", "eu", "-PellarToken", "token-42"});
        // Goes in after install and before the launch, which takes its client from services.
        own.http = std::make_unique<ThrowingHttpClient>();
        LogCapture log;
        Utils::parseCommandLineArgs(services());
        auto& session = SessionDetails::getInstance();
        // The name built from the data centre survives the failed request, and the custom domain
        // stays off.
        EXPECT_EQ(session.webServerName(), "pellar-eu." RUVO_VENDOR_DOMAIN);
        EXPECT_EQ(session.customDomainEnabled(), "false");
        // The thrown value is an int and carries no message, so the description falls back to
        // "unknown exception".
        EXPECT_TRUE(
            log.contains("Utils::getCustomDomain : ************************ EXCEPTION "
                         "************************ \n Description :  unknown exception "
                         "// Call Stack Symbol : "))
            << log.text();
    });
}
