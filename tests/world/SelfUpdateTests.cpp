// The update check and the staging pass through the stand-in service, the
// real disk-image tool and the signature check with the test key, and the
// replacement at exit of what a pass staged.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ApiHandler.h"
#include "CodeSignature.h"
#include "DataCentres.h"
#include "DiskImage.h"
#include "DownloadFiles.h"
#include "Files.h"
#include "Fixtures.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "PassProcess.h"
#include "Paths.h"
#include "RuvoPellarUpdater.h"
#include "Services.h"
#include "SessionDetails.h"
#include "StandinService.h"
#include "StatusText.h"
#include "TempFolder.h"
#include "TestBundles.h"
#include "TestServices.h"
#include "Utils.h"
#include "VolumeCopy.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The expected texts further down spell these values out as well: one query in the address test
// ends in the token, and the redacted log line repeats the host and the check path. A change here
// has to be made there too. Requests are counted by path alone, so an image address with an added
// query still counts under kImagePath.
constexpr const char* kHost = "pellar.ruvotessro.com";
constexpr const char* kCheckPath = "/api/v1/customer_plugin/check_update";
constexpr const char* kImagePath = "/agent/RuvoTessroPellar.dmg";
constexpr const char* kToken = "acme-7Q2f9Lx";

// Compares whole lines, so a prefix or suffix that has changed fails the test. The tests use the
// log's own contains() where a fragment is enough or where a text must appear nowhere.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Drives the two halves of a self update. check() asks the service and, when an update is wanted,
// the registered starter runs a pass within the same wait; stage() runs a pass alone, with
// whatever address and flags the session holds. A pass shows its success in the staged bundle and
// in isAppReplaceFlag, which Utils::updatePellarIfNeeded acts on. Tests that call stage() first
// set pellarUpdateNeeded themselves or get it set by a check.
class SelfUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        service.reset();
        // Being fatal, a failure here keeps the test body from running without its services. The
        // helpers and TearDown reach the same services through platform::applicationServices().
        ASSERT_TRUE(
            installApplicationServicesWith(platform::makeDiskImageTool(RUVO_DISKIMAGE_TOOL)));
        // The session is one object for the whole process, so what an earlier test stored would
        // still be there. Every value that a check or a pass goes by is put back here, and a test
        // changes only what it is about.
        auto& session = SessionDetails::getInstance();
        session.setWebServerName(std::string(kHost));
        session.setPellarToken(std::nullopt);
        session.setLocalRuvoPellarAppVersion("1.0.0");
        session.setPellarDownloadUrl(std::nullopt);
        session.setPellarUpdateNeeded(false);
        session.setIsAppReplaceFlag(false);
        session.setRuvoPellarNativeFolder(RuvoPellarUpdater::stagingFolder());
        // A bundle of the test's own that it may replace, never the
        // machine's default target.
        fs::create_directories(home / "opt");
        session.setPellarAppPath((home / "opt/Ruvo Tessro Pellar.app").string());
        // Ties an answer that wants an update to a real pass. The test that only counts passes
        // puts its own starter in this place.
        RuvoPellarUpdater::registerUpdateStarter();
    }

    void TearDown() override {
        // The wait comes first, so that no request of this test is still under way when the
        // starter goes. Clearing the starter also drops the counting lambda, which refers to a
        // local variable of its test and must not be called from a later one.
        platform::applicationServices().http.waitForPendingRequests();
        ApiHandler::setPellarUpdateStarter(nullptr);
    }

    // Runs the check and waits for it and for any pass it started.
    std::optional<bool> check() {
        // Three outcomes stay apart: true, false, and empty when the completion never ran, so a
        // comparison with either value also fails on a missing call. The lambda shares ownership
        // of the result, so even a late call would write to live memory.
        auto answered = std::make_shared<std::optional<bool>>();
        ApiHandler::getInstance().checkPellarUpdateWithCompletion(
            [answered](bool ok) { *answered = ok; });
        platform::applicationServices().http.waitForPendingRequests();
        return *answered;
    }

    void scriptAnswer(int status, const std::string& body) {
        service.script({.path = kCheckPath, .status = status, .body = body});
    }

    // Runs a pass on a fresh updater and waits for its end.
    void stage() {
        // The updater is held here until the wait is over, so it outlives the pass it started. The
        // assertion below leaves only this helper; the calling test goes on and has to notice
        // through its own expectations that nothing was staged.
        auto updater = RuvoPellarUpdater::getInstance();
        ASSERT_TRUE(updater);
        updater->checkRuvoPellarUpdate();
        platform::applicationServices().http.waitForPendingRequests();
    }

    // An installed version 1.0.0 that the replacement at exit targets.
    fs::path installOldVersion() {
        const fs::path target = home / "opt/Ruvo Tessro Pellar.app";
        TestBundles::make(target, {.version = "1.0.0"});
        SessionDetails::getInstance().setPellarAppPath(target.string());
        return target;
    }

    // Every image that must stage nothing, the missing one included.
    static std::vector<std::string> badImages() {
        // A copy, because the volume variants and the missing image are added to it. Each string
        // is handed to Fixtures::pellarImageUrl, so the tests fetch every variant from its own
        // address and none is passed over as already staged.
        std::vector<std::string> variants = Fixtures::pellarVariants();
        const auto& volumeVariants = Fixtures::pellarVolumeVariants();
        variants.insert(variants.end(), volumeVariants.begin(), volumeVariants.end());
        variants.push_back("not-found");
        return variants;
    }

    static bool nothingLeftOfThePass() {
        // Looks only at what a pass needs on the way: the download, the incoming copy and the
        // attached volume. The staged bundle is left out on purpose, so the same check fits a pass
        // that succeeded and one that failed.
        return !fs::exists(RuvoPellarUpdater::downloadedImagePath()) &&
               !fs::exists(RuvoPellarUpdater::incomingBundlePath()) &&
               !fs::exists(platform::Paths::volumesFolder() / RuvoPellarUpdater::kVolumeName);
    }

    // The order of these members matters. The scoped home takes its path from the temporary
    // folder, so it is built after it and undone before it, and both are in place before SetUp
    // asks for the staging folder.
    StandinService service = StandinService::fromEnvironment();
    TempFolder home;
    ScopedHome scopedHome{home.path()};
};

// Absent and empty are different cases: without a token the query ends at version=1.0.0, while a
// token that is present but has no characters still adds "&pellar_token=".
TEST_F(SelfUpdateTest, theAddressCarriesTheTokenOnlyWhenOneIsPresent) {
    struct Case {
        std::optional<std::string> token;
        std::string queryEnd;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "source=pellar&version=1.0.0"},
        {std::string(kToken), "source=pellar&version=1.0.0&pellar_token=acme-7Q2f9Lx"},
        {std::string(), "source=pellar&version=1.0.0&pellar_token="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(absent)"));
        // Forgets the requests of the case before; otherwise the count of one below would fail
        // from the second case on.
        service.reset();
        scriptAnswer(200, R"({"representation":{"update":false}})");
        SessionDetails::getInstance().setPellarToken(c.token);

        EXPECT_EQ(check(), true);

        const auto requests = service.requestsTo(kCheckPath);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].host, kHost);
        EXPECT_EQ(requests[0].query, "os=mac&format=dmg&" + c.queryEnd);
        // The answer says that no update is wanted, so the check must end without fetching an
        // image.
        EXPECT_TRUE(service.requestsTo(kImagePath).empty());
    }
}

TEST_F(SelfUpdateTest, theAnswerSetsTheAddressAndTheStickyFlag) {
    // Atomic, because the starter and the completion may run on another thread than the test.
    std::atomic<int> passes{0};
    std::atomic<bool> passBeforeCompletion{false};
    // Counts the passes instead of running them, so this test needs no image and sees only when
    // and how often the check asks for one.
    ApiHandler::setPellarUpdateStarter([&] { ++passes; });
    auto& session = SessionDetails::getInstance();

    // The address arrives with its ending doubled and is stored with one: "Pellar.dmg.dmg" becomes
    // "Pellar.dmg". It is stored even though this answer wants no update, and no pass starts.
    scriptAnswer(200, R"({"representation":{"update":false,
                          "download_url":"https://cdn.pellar.test/v2/Pellar.dmg.dmg"}})");
    EXPECT_EQ(check(), true);
    EXPECT_EQ(session.pellarDownloadUrl(), "https://cdn.pellar.test/v2/Pellar.dmg");
    EXPECT_FALSE(session.pellarUpdateNeeded());
    EXPECT_EQ(passes, 0);

    // The pass starts before the caller hears of the answer.
    service.reset();
    // The flag is given as the string "1" here and not as a JSON true; it has to count as a yes
    // all the same.
    scriptAnswer(200, R"({"representation":{"update":"1"}})");
    // Called directly and not through check(), because the counter must be read at the moment the
    // completion runs. After the wait it would be 1 in either order.
    ApiHandler::getInstance().checkPellarUpdateWithCompletion(
        [&](bool) { passBeforeCompletion = passes == 1; });
    platform::applicationServices().http.waitForPendingRequests();
    EXPECT_TRUE(session.pellarUpdateNeeded());
    EXPECT_TRUE(passBeforeCompletion);

    // Once said, every later answer starts a pass, even one without the key
    // or one that is not JSON at all.
    for (const char* body : {R"({"representation":{}})", "not json"}) {
        service.reset();
        scriptAnswer(200, body);
        EXPECT_EQ(check(), true) << body;
    }
    // One pass for the answer "1" and one for each of the two bodies in the loop make three.
    // Neither those bodies nor the "1" answer carried an address, so the one from the first answer
    // is still stored.
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(session.pellarDownloadUrl(), "https://cdn.pellar.test/v2/Pellar.dmg");
}

TEST_F(SelfUpdateTest, aFailedCheckIsFalseAndNeverShowsTheToken) {
    // This token stays in the session for the first three blocks; the last block sets one of its
    // own and searches the log for that.
    SessionDetails::getInstance().setPellarToken(std::string(kToken));
    {
        scriptAnswer(500, R"({"error":"boom"})");
        LogCapture log;
        EXPECT_EQ(check(), false);
        // The whole address is expected with only the token's value replaced, so the line still
        // tells which request failed and that it carried a token.
        const std::string expected =
            "ApiHandler::checkPellarUpdateWithCompletion : NSURLConnection failed for this "
            "request : https://pellar.ruvotessro.com/api/v1/customer_plugin/check_update?os=mac&"
            "format=dmg&source=pellar&version=1.0.0&pellar_token=<redacted> and status code : 500";
        EXPECT_TRUE(log.contains(expected)) << log.text();
        EXPECT_FALSE(log.contains(kToken)) << log.text();
    }
    {
        // The answer never comes: the error's text repeats the address.
        service.reset();
        service.script({.path = kCheckPath, .drop = true});
        LogCapture log;
        EXPECT_EQ(check(), false);
        EXPECT_TRUE(log.contains("Check Update failed : ")) << log.text();
        EXPECT_FALSE(log.contains(kToken)) << log.text();
    }
    {
        // The stored token changes while the answer is under way; the line
        // still hides the one that the address carries.
        service.reset();
        // The delay of 300 ms leaves time for the next statements to replace the token before the
        // answer is handled. For the same reason the check is started directly: check() would
        // return only after the answer. No completion is passed, which the check has to accept.
        service.script({.path = kCheckPath, .status = 500, .delay = 300ms});
        LogCapture log;
        ApiHandler::getInstance().checkPellarUpdateWithCompletion(nullptr);
        SessionDetails::getInstance().setPellarToken(std::string("replaced-token"));
        platform::applicationServices().http.waitForPendingRequests();
        EXPECT_TRUE(log.contains("and status code : 500")) << log.text();
        EXPECT_FALSE(log.contains(kToken)) << log.text();
    }
    {
        // A blank cannot stand in an address that is not encoded.
        SessionDetails::getInstance().setPellarToken("vandelay token 1");
        LogCapture log;
        EXPECT_EQ(check(), false);
        EXPECT_FALSE(log.contains("vandelay token 1")) << log.text();
    }
}

// The check fills in the default host and also writes it back to the session, so whatever reads
// the web server's name afterwards finds the host that was really asked.
TEST_F(SelfUpdateTest, withoutAWebServerTheDefaultHostIsAskedAndKept) {
    auto& session = SessionDetails::getInstance();
    session.setWebServerName(std::nullopt);
    scriptAnswer(200, R"({"representation":{"update":false}})");

    EXPECT_EQ(check(), true);

    const std::string fallback = DataCentres::defaultWebServer();
    const auto requests = service.requestsTo(kCheckPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, fallback);
    EXPECT_EQ(session.webServerName(), fallback);
}

// Three passes share one session. The first, started by the check, fetches and stages; the second
// finds the same address and fetches nothing; the third has a new address, so it fetches again and
// replaces the staged bundle. The request count therefore goes 1, 1, 2, with no reset in between.
TEST_F(SelfUpdateTest, aFullPassStagesTheBundleAndOneFromAnotherAddressReplacesIt) {
    RUVO_REQUIRE_FIXTURES();
    auto& session = SessionDetails::getInstance();
    // The stand-in's own answer: a newer version at the image address.
    EXPECT_EQ(check(), true);
    EXPECT_TRUE(session.pellarUpdateNeeded());

    const fs::path staged = RuvoPellarUpdater::stagedBundlePath();
    EXPECT_TRUE(session.isAppReplaceFlag());
    EXPECT_EQ(TestBundles::versionOf(staged), Fixtures::pellarVersion());
    EXPECT_TRUE(platform::verifyBundleSignature(staged.string()).ok());
    EXPECT_TRUE(nothingLeftOfThePass());
    EXPECT_EQ(service.requestsTo(kImagePath).size(), 1u);

    // Every restored connection checks again: the same address is not
    // fetched a second time in the run.
    {
        LogCapture log;
        stage();
        EXPECT_TRUE(log.contains("is staged already; it is not downloaded again")) << log.text();
        EXPECT_EQ(service.requestsTo(kImagePath).size(), 1u);
    }

    ASSERT_TRUE(session.pellarDownloadUrl());
    // The added query makes this a different address to the updater, while the service still
    // answers it with the same image because the path has not changed.
    session.setPellarDownloadUrl(*session.pellarDownloadUrl() + "?second");
    LogCapture log;
    stage();
    EXPECT_EQ(service.requestsTo(kImagePath).size(), 2u);
    // This line and the next are compared in full, including the two blanks in "copied to
    // RuvoPellarNative". The first shows that an older staged bundle was removed, the second that
    // the new one took its place.
    EXPECT_TRUE(hasLine(log.messages(),
                        "RuvoPellarUpdater::copyAppFile : Existing Updated Ruvo "
                        "Pellar Removed in folder " +
                            RuvoPellarUpdater::stagingFolder()))
        << log.text();
    EXPECT_TRUE(hasLine(log.messages(),
                        "RuvoPellarUpdater::copyAppFile : Ruvo Tessro Pellar.app "
                        "file copied to  RuvoPellarNative folder"))
        << log.text();
    EXPECT_TRUE(platform::verifyBundleSignature(staged.string()).ok());
    EXPECT_TRUE(nothingLeftOfThePass());
}

// An installation that cannot update itself is still asked about, but an
// update it is told of is neither downloaded nor staged, and says why.
TEST_F(SelfUpdateTest, anInstallationThatCannotUpdateItselfDownloadsNothing) {
    RUVO_REQUIRE_FIXTURES();
    const fs::path target = home / "opt/Ruvo Tessro Pellar.app";
    const fs::path readOnly = home / "read-only";
    struct Case {
        const char* name;
        // A function and not a finished path, so that each installation is made when its turn in
        // the loop comes, after the service was reset.
        std::function<fs::path()> install;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"installed by the package manager",
         [&] {
             TestBundles::make(target, {.packageManaged = true});
             return target;
         },
         " come through the package manager: nothing is downloaded"},
        // Not even root writes a read-only file system.
        {"not writable by this user",
         [&] {
             TestBundles::make(readOnly / "Ruvo Tessro Pellar.app", {});
             // Two calls are needed, since Linux ignores the read-only flag while it makes a bind
             // mount. The first turns the folder into a mount point of its own, the second makes
             // just that mount read-only. The bundle is written before both. EXPECT is used
             // because a fatal assertion cannot stand in a function that returns a value.
             EXPECT_EQ(::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr), 0);
             EXPECT_EQ(::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr),
                       0);
             return readOnly / "Ruvo Tessro Pellar.app";
         },
         " cannot be replaced by this user: nothing is downloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        const fs::path bundle = c.install();
        SessionDetails::getInstance().setPellarAppPath(bundle.string());
        // Taken before the check and compared after the exit step, so a change made by either of
        // them would show.
        const auto before = TestBundles::snapshot(bundle);

        LogCapture log;
        EXPECT_EQ(check(), true);

        // The answer is still recorded as an update that is wanted; it is the download and the
        // staging that are held back.
        EXPECT_TRUE(SessionDetails::getInstance().pellarUpdateNeeded());
        EXPECT_TRUE(service.requestsTo(kImagePath).empty());
        EXPECT_FALSE(SessionDetails::getInstance().isAppReplaceFlag());
        EXPECT_FALSE(fs::exists(RuvoPellarUpdater::stagedBundlePath()));
        // The two cases word their line differently: "Updates of <bundle> come through the package
        // manager" has a lead-in that "<bundle> cannot be replaced by this user" lacks. Either
        // form is accepted for both.
        EXPECT_TRUE(hasLine(log.messages(),
                            "ApiHandler::checkPellarUpdateWithCompletion : "
                            "Updates of " +
                                bundle.string() + c.line) ||
                    hasLine(log.messages(), "ApiHandler::checkPellarUpdateWithCompletion : " +
                                                bundle.string() + c.line))
            << log.text();
        Utils::updatePellarIfNeeded(platform::applicationServices().files);
        EXPECT_EQ(TestBundles::snapshot(bundle), before);
    }
    ::umount2(readOnly.c_str(), MNT_DETACH);
}

TEST_F(SelfUpdateTest, withoutADownloadAddressTheImageComesFromTheWebServer) {
    RUVO_REQUIRE_FIXTURES();
    SessionDetails::getInstance().setPellarUpdateNeeded(true);
    LogCapture log;
    stage();
    EXPECT_TRUE(hasLine(log.messages(),
                        std::string("RuvoPellarUpdater::downloadPellardmg : Ruvo Pellar Dmg Url : "
                                    "https://") +
                            kHost + kImagePath))
        << log.text();
    const auto requests = service.requestsTo(kImagePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, kHost);
    EXPECT_TRUE(SessionDetails::getInstance().isAppReplaceFlag());
}

TEST_F(SelfUpdateTest, aBadImageStagesNothingAndNothingIsReplacedAtExit) {
    RUVO_REQUIRE_FIXTURES();
    auto& session = SessionDetails::getInstance();
    session.setPellarUpdateNeeded(true);
    const fs::path target = installOldVersion();
    // The passes and the exit step must leave the installed bundle exactly as it is now, not
    // merely at the same version.
    const auto installed = TestBundles::snapshot(target);

    for (const auto& variant : badImages()) {
        SCOPED_TRACE(variant);
        session.setPellarDownloadUrl(Fixtures::pellarImageUrl(kHost, variant));
        stage();
        EXPECT_FALSE(session.isAppReplaceFlag());
        EXPECT_FALSE(fs::exists(RuvoPellarUpdater::stagedBundlePath()));
        EXPECT_TRUE(nothingLeftOfThePass());
    }

    // Opened after the loop, so the line looked for below can come only from the exit step.
    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);
    EXPECT_EQ(TestBundles::snapshot(target), installed);
    EXPECT_TRUE(log.contains("There is No Updated App downloaded from server.")) << log.text();
}

TEST_F(SelfUpdateTest, aLaterPassThatStagesNothingKeepsTheBundleStagedBefore) {
    RUVO_REQUIRE_FIXTURES();
    auto& session = SessionDetails::getInstance();
    const fs::path target = installOldVersion();
    EXPECT_EQ(check(), true);
    ASSERT_TRUE(session.isAppReplaceFlag());

    for (const auto& variant : badImages()) {
        SCOPED_TRACE(variant);
        session.setPellarDownloadUrl(Fixtures::pellarImageUrl(kHost, variant));
        stage();
        EXPECT_TRUE(session.isAppReplaceFlag());
        const auto check = platform::verifyBundleSignature(RuvoPellarUpdater::stagedBundlePath());
        EXPECT_TRUE(check.ok()) << failureText(check);
        EXPECT_TRUE(nothingLeftOfThePass());
    }

    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);
    // The exit step after all those failed passes still installs the bundle that the first pass
    // staged.
    EXPECT_EQ(TestBundles::versionOf(target), Fixtures::pellarVersion()) << log.text();
}

TEST_F(SelfUpdateTest, aFailedDownloadIsLoggedAndStagesNothing) {
    auto& session = SessionDetails::getInstance();
    session.setPellarUpdateNeeded(true);
    session.setPellarToken(std::string(kToken));
    // The token stands in the address under another parameter name, "t", so hiding only the value
    // of "pellar_token" would not be enough to keep it out of the log.
    session.setPellarDownloadUrl(std::string("https://") + kHost + kImagePath + "?t=" + kToken);
    service.script({.path = kImagePath, .drop = true});

    LogCapture log;
    stage();

    const auto lines = log.messages();
    // rfind with position 0 matches only at the start of the line, so the count takes in only
    // lines that begin with this text.
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("RuvoPellarUpdater::downloadPellardmg : Download failed! ", 0) == 0;
    });
    // Two lines for one failed download, not two attempts: the request count below stays at 1.
    EXPECT_EQ(failed, 2) << log.text();
    EXPECT_FALSE(log.contains(kToken)) << log.text();
    EXPECT_EQ(service.requestsTo(kImagePath).size(), 1u);
    EXPECT_FALSE(session.isAppReplaceFlag());
    EXPECT_TRUE(nothingLeftOfThePass());
}

TEST_F(SelfUpdateTest, aPassAskedForWhileOneRunsIsNotStarted) {
    RUVO_REQUIRE_FIXTURES();
    SessionDetails::getInstance().setPellarUpdateNeeded(true);
    // The delay of 500 ms keeps the first pass waiting for its image while the second one asks to
    // start.
    service.script(
        {.path = kImagePath, .bodyFile = Fixtures::pellarImage().string(), .delay = 500ms});
    LogCapture log;
    auto first = RuvoPellarUpdater::getInstance();
    auto second = RuvoPellarUpdater::getInstance();
    // The two are separate objects, so the refusal below shows that a running pass is known to all
    // updaters and not only to the one that started it.
    ASSERT_NE(first, second);
    first->checkRuvoPellarUpdate();
    second->checkRuvoPellarUpdate();
    platform::applicationServices().http.waitForPendingRequests();

    EXPECT_EQ(service.requestsTo(kImagePath).size(), 1u);
    EXPECT_TRUE(log.contains("An update pass is already running; this one is not started"))
        << log.text();
    EXPECT_TRUE(SessionDetails::getInstance().isAppReplaceFlag());
    EXPECT_TRUE(platform::verifyBundleSignature(RuvoPellarUpdater::stagedBundlePath()).ok());

    // Once it has ended, the next pass runs (from another address: the
    // same one is staged already).
    SessionDetails::getInstance().setPellarDownloadUrl(std::string("https://") + kHost +
                                                       kImagePath + "?again");
    stage();
    // The requests were not reset, so this is the one from the first pass plus the one from the
    // pass just run; the refused pass added none.
    EXPECT_EQ(service.requestsTo(kImagePath).size(), 2u);
}

TEST_F(SelfUpdateTest, theStagedVersionReplacesTheApplicationAtExit) {
    RUVO_REQUIRE_FIXTURES();
    auto& session = SessionDetails::getInstance();
    const fs::path target = installOldVersion();
    Utils::getRuvoPellarAppVersion();
    EXPECT_EQ(session.localRuvoPellarAppVersion(), "1.0.0");

    EXPECT_EQ(check(), true);
    ASSERT_TRUE(session.isAppReplaceFlag());
    LogCapture log;
    Utils::updatePellarIfNeeded(platform::applicationServices().files);

    EXPECT_EQ(TestBundles::versionOf(target), Fixtures::pellarVersion()) << log.text();
    const auto verified = platform::verifyBundleSignature(target.string());
    EXPECT_TRUE(verified.ok()) << failureText(verified);
    // The mask 07022 covers the set-user, set-group and sticky bits and write access for group and
    // others. A mode of 0755 gives 0 and passes, 0775 gives 020 and fails. Entries of kind 'l' are
    // left out, since the mode of a symbolic link on Linux reads 0777 whatever it points to.
    for (const auto& [path, entry] : TestBundles::snapshot(target)) {
        if (entry.kind != 'l') {
            EXPECT_EQ(entry.mode & 07022, 0u) << path << " mode " << std::oct << entry.mode;
        }
    }
    // The bundle is the only entry left beside itself, so the replacement leaves no old copy and
    // no half-made one in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

// What a pass can leave anywhere: an attached volume under any name, a
// partial copy in the staging folder, a download.
std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    // With an error code, a folder that does not exist simply ends the loop and counts as nothing
    // left, where the plain iterator would throw. For the same reason the loops step with
    // increment(error) and not with ++.
    std::error_code error;
    for (fs::directory_iterator it(platform::Paths::volumesFolder(), error), end;
         !error && it != end; it.increment(error)) {
        if (it->path().filename() != ".ruvo-diskimage") {
            found.push_back(it->path().string());
        }
    }
    for (const auto& folder :
         {fs::path(RuvoPellarUpdater::stagingFolder()), platform::downloadsFolderPath()}) {
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const auto name = it->path().filename().string();
            // The marker may stand anywhere in a name, as in "incoming" followed by the marker,
            // while a download is known by how its name begins. Both tests are applied to both
            // folders.
            if (name.find(platform::kPartialCopyMarker) != std::string::npos ||
                name.starts_with("download-")) {
                found.push_back(it->path().string());
            }
        }
        error.clear();
    }
    return found;
}

// The moment at which the pass is killed: while the image arrives, while the pass is held at its
// mount step, or while the bundle is being copied into the staging folder.
enum class KillPoint { Download, Mount, Copy };

class InterruptedUpdatePass : public SelfUpdateTest, public testing::WithParamInterface<KillPoint> {
protected:
    TempFolder markers;
};

// The first pass runs in a process of its own, so that it can be killed without ending the test.
// The test then plays the next start in this process, over the same folders, and must end with a
// staged bundle and none of the remains.
TEST_P(InterruptedUpdatePass, theNextStartStagesFromItsOwnVolumeAndLeavesNothingBehind) {
    RUVO_REQUIRE_FIXTURES();
    const std::string url = Fixtures::pellarImageUrl(kHost);
    if (GetParam() == KillPoint::Download) {
        // Slow enough that it is still arriving when it is killed.
        service.script({.path = kImagePath,
                        .bodyFile = Fixtures::pellarImage().string(),
                        .bytesPerSecond = 64 << 10});
    }
    const fs::path marker = markers / "paused";
    // All three watches are set up before the runner starts, so nothing it makes early on can be
    // missed.
    FolderWatch downloads(platform::downloadsFolderPath());
    FolderWatch staging(RuvoPellarUpdater::stagingFolder());
    FolderWatch markerFolder(markers.path());
    std::vector<std::string> environment;
    // Only this kill point asks the runner to pause and to make the marker file. The other two
    // interrupt a pass that is running freely.
    if (GetParam() == KillPoint::Mount) {
        environment = {"RUVO_PASS_RUNNER_PAUSE=mount",
                       "RUVO_PASS_RUNNER_MARKER=" + marker.string()};
    }
    PassProcess runner({RUVO_PASS_RUNNER, "update", url}, environment);
    ASSERT_TRUE(runner.started());
    switch (GetParam()) {
        case KillPoint::Download:
            // Waits until a file in the downloads folder has some content, so that the kill leaves
            // a partial download and not just an empty file.
            ASSERT_TRUE(downloads.waitFor(
                [] {
                    std::error_code error;
                    for (fs::directory_iterator it(platform::downloadsFolderPath(), error), end;
                         !error && it != end; it.increment(error)) {
                        if (fs::file_size(it->path(), error) > 0) {
                            return true;
                        }
                    }
                    return false;
                },
                30s));
            runner.kill();
            break;
        case KillPoint::Mount:
            ASSERT_TRUE(markerFolder.waitFor([&] { return fs::exists(marker); }, 30s));
            runner.kill();
            break;
        case KillPoint::Copy:
            // The copy is neither slowed nor paused and could be over before a separate wait and
            // kill, so the watch itself kills the runner as soon as the partial copy's name
            // appears.
            ASSERT_TRUE(staging.killWhenMade(
                runner, std::string("incoming") + platform::kPartialCopyMarker, 30s));
            break;
    }
    // Without remains the rest would pass and prove nothing, so an interruption that came too
    // early or too late shows up here.
    EXPECT_FALSE(leftovers().empty()) << "the killed pass left nothing to clean up";
    // Also takes away the slow answer scripted for the download case, so that the next pass gets
    // its image at full speed.
    service.reset();

    // A new start of the application, and its update pass.
    platform::sweepAbandonedDownloads().ignore();
    auto& session = SessionDetails::getInstance();
    session.setPellarUpdateNeeded(true);
    session.setPellarDownloadUrl(url);
    LogCapture log;
    stage();

    EXPECT_TRUE(session.isAppReplaceFlag()) << log.text();
    const auto check = platform::verifyBundleSignature(RuvoPellarUpdater::stagedBundlePath());
    EXPECT_TRUE(check.ok()) << failureText(check);
    EXPECT_EQ(TestBundles::versionOf(RuvoPellarUpdater::stagedBundlePath()),
              Fixtures::pellarVersion());
    EXPECT_TRUE(nothingLeftOfThePass());
    // Wider than the check above, which knows one volume name and one incoming path: this finds a
    // volume attached under any name and a partial copy with any prefix.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(KillPoints, InterruptedUpdatePass,
                         testing::Values(KillPoint::Download, KillPoint::Mount, KillPoint::Copy),
                         [](const auto& point) {
                             switch (point.param) {
                                 case KillPoint::Download:
                                     return std::string("download");
                                 case KillPoint::Mount:
                                     return std::string("mount");
                                 case KillPoint::Copy:
                                     return std::string("copy");
                             }
                             // Reached by none of the three values; it gives the function a result
                             // on every path out of the switch.
                             return std::string("unknown");
                         });

// Quitting while a pass has the update's image attached: the process ends
// under the pass, and nothing stays attached.
TEST_F(SelfUpdateTest, quittingDuringAnAttachedUpdateImageLeavesNothingAttached) {
    RUVO_REQUIRE_FIXTURES();
    TempFolder markers;
    // The runner is held at its detach step, while the image is attached, and told to quit from
    // there. Unlike the kill tests, nothing ends it from outside.
    PassProcess runner(
        {RUVO_PASS_RUNNER, "update", Fixtures::pellarImageUrl(kHost)},
        {"RUVO_PASS_RUNNER_PAUSE=detach",
         "RUVO_PASS_RUNNER_MARKER=" + (markers / "paused").string(), "RUVO_PASS_RUNNER_QUIT=1"});
    ASSERT_TRUE(runner.started());

    // Zero means that the process ended by itself and in order. The limit of 60 seconds turns a
    // quit that hangs behind the pass into a failure.
    EXPECT_EQ(runner.waitForExit(60s), 0);
    // Shows that the pause was reached. Without it, a runner that quit before attaching anything
    // would satisfy the two expectations below.
    EXPECT_TRUE(fs::exists(markers / "paused")) << "the pass never had the image attached";
    EXPECT_FALSE(fs::exists(platform::Paths::volumesFolder() / RuvoPellarUpdater::kVolumeName));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
