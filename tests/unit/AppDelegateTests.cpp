/*
 * Runs the application delegate against fakes for its network, alerts and scripts, with
 * preferences and installations kept in a temporary folder. The launch tests look at the state of
 * the session and the disk at the moment the update request leaves, and the closing test runs a
 * real GApplication loop. The uninstall tests queue alert answers and script outcomes, call
 * uninstallApp, then read back the alerts, the script runs and one shared list of events. The menu
 * tests build on the same fixture and check how the uninstall command is found in a menu and bound
 * to an action.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "AppDelegate.h"
#include "Files.h"
#include "LogCapture.h"
#include "MainMenu.h"
#include "NotificationCenter.h"
#include "OutputCapture.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "ScriptRunner.h"
#include "ScriptedHttpClient.h"
#include "SessionDetails.h"
#include "TempFolder.h"
#include "TestServices.h"

namespace {

using namespace std::chrono_literals;

// Each step passes null on to the next, so a list that does not parse, is not a dictionary, lacks
// the key or holds something other than a boolean under it all come out as false. Just a stored
// true counts.
bool offlineCacheStoredIn(const std::filesystem::path& plist) {
    const auto value = platform::parsePropertyList(readWholeFile(plist));
    const auto* dict = value ? value->get<platform::PlistDict>() : nullptr;
    const auto* entry = dict ? dict->find(AppDelegate::kOfflineWebCacheKey) : nullptr;
    const bool* flag = entry ? entry->get<bool>() : nullptr;
    return flag != nullptr && *flag;
}

// The condition is tested before the deadline, so one that already holds succeeds whatever the
// timeout, and one that comes true during the last sleep is still noticed. It runs on the calling
// thread about every 5 ms, so it must be cheap and must not block.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AppDelegateTest : public testing::Test {
protected:
    void SetUp() override {
        // Both preference layers lie in the temporary folder, so the tests neither read nor change
        // the settings of whoever runs them.
        layers.user = temp / "home/.config/app.plist";
        layers.system = temp / "etc/xdg/app.plist";
        own.preferences = platform::Preferences::create(layers);
        SessionDetails::getInstance().setWebServerName("pellar.example.test");
    }

    // Declared first because the home folder below is built from its path, and destroyed last for
    // the same reason.
    TempFolder temp;
    ScopedHome home{temp / "home"};
    platform::PreferenceLayers layers;
    TestServices own;
};

// The update check must see the agent's version already read and the offline
// cache already on disk; its completion line counts answers, not updates.
TEST_F(AppDelegateTest, launchWorkReadsAgentThenStoresOfflineCacheThenChecksForUpdate) {
    platform::HttpError refused;
    refused.code = 7;
    refused.localizedDescription = "Connection refused";
    struct Case {
        const char* name;
        platform::HttpResponse answer;
        std::size_t updateLines;
    };
    // The second case is the telling one: the answer says there is no update, and the line is
    // still expected once. A 500 and a missing answer print nothing.
    const std::vector<Case> cases = {
        {"update", ScriptedHttpClient::answer(200, R"({"representation":{"update":true}})"), 1},
        {"no update", ScriptedHttpClient::answer(200, R"({"representation":{"update":false}})"), 1},
        {"server error", ScriptedHttpClient::answer(500, "{}"), 0},
        {"no answer", {.status = 0, .body = {}, .error = refused, .url = {}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the offline cache flag on disk. Without removing the file and
        // making the preferences anew, that old flag would satisfy the check even if this launch
        // stored nothing.
        std::filesystem::remove(layers.user);
        own.preferences = platform::Preferences::create(layers);
        auto& session = SessionDetails::getInstance();
        // A value that no launch would produce, so the "0" expected at the check proves that the
        // version was read again in this case and before the request.
        session.setLocalRuvoAppVersion("stale");
        session.setPellarUpdateNeeded(false);

        own.http = std::make_unique<ScriptedHttpClient>(c.answer);
        auto& client = static_cast<ScriptedHttpClient&>(*own.http);
        ApiHandler service(own.services());
        std::optional<std::string> agentVersionAtCheck;
        bool cacheOnDiskAtCheck = false;
        // Takes its snapshot while the request is being sent, which is the one moment that shows
        // the order of the launch steps; afterwards all of them are done and the order is lost. It
        // has to be set before the delegate starts its work.
        client.onSend = [&] {
            agentVersionAtCheck = session.localRuvoAppVersion();
            cacheOnDiskAtCheck = offlineCacheStoredIn(layers.user);
        };

        OutputCapture output;
        LogCapture log;
        AppDelegate delegate(nullptr, own.services(), service);
        delegate.applicationDidFinishLaunching();
        // The request need not have been made yet when the launch call returns, and waiting for
        // pending requests is no help before there is one. So the test first polls until it
        // appears, then waits for its answer.
        ASSERT_TRUE(waitFor([&] { return !client.requests().empty(); }));
        client.waitForPendingRequests();

        EXPECT_EQ(agentVersionAtCheck, "0");
        EXPECT_TRUE(cacheOnDiskAtCheck);
        const auto lines = output.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), AppDelegate::kUpdateAvailableLine),
                  static_cast<long>(c.updateLines))
            << output.text();
        EXPECT_EQ(client.requests().size(), 1u);
    }
}

// Closing the last window: the post runs terminateApp inside it, which
// applies a staged update (when there is one) and ends the loop; its
// observer is gone afterwards, so a second post does nothing.
TEST_F(AppDelegateTest, lastWindowClosedPostsTerminateWhichAppliesUpdateAndQuitsOnce) {
    // Non-unique, so the run does not look for another instance under this identifier and
    // activation happens in this process.
    GApplication* application =
        g_application_new("com.ruvotessro.PellarTest", G_APPLICATION_NON_UNIQUE);
    AppDelegate delegate(application, own.services(), ApiHandler::getInstance());
    // The terminate observer has to be in place before the loop runs, or the post made when the
    // last window closes would reach nobody.
    delegate.applicationWillFinishLaunching();

    int quits = 0;
    struct Context {
        AppDelegate* delegate;
        bool answer = false;
    } context{&delegate};
    // The application has no window, so without the hold the loop would end by itself after
    // activation and the test would pass even if nothing quit it. The call under test is made from
    // inside the running loop, where quitting has an effect.
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         g_application_hold(app);
                         auto* ctx = static_cast<Context*>(data);
                         ctx->answer =
                             ctx->delegate->applicationShouldTerminateAfterLastWindowClosed();
                     }),
                     &context);
    // Shutdown is emitted when the loop ends, so this counter shows that the application went
    // through one full ending.
    g_signal_connect(
        application, "shutdown",
        G_CALLBACK(+[](GApplication*, gpointer count) { ++*static_cast<int*>(count); }), &quits);

    // A delegate that never quits would leave the loop running for good.
    bool timedOut = false;
    struct Guard {
        GApplication* application;
        bool* timedOut;
    } guard{application, &timedOut};
    // A source rather than a thread, so it fires in the same loop that would otherwise hang. It
    // raises the flag and quits, which turns a hang into a failed assertion after ten seconds.
    const guint timeout = g_timeout_add_seconds(
        10,
        +[](gpointer data) {
            auto* g = static_cast<Guard*>(data);
            *g->timedOut = true;
            g_application_quit(g->application);
            return G_SOURCE_REMOVE;
        },
        &guard);

    LogCapture log;
    char name[] = "test";
    char* arguments[] = {name, nullptr};
    EXPECT_EQ(g_application_run(application, 1, arguments), 0);
    // Checked before the source is removed: a timeout that has fired has already removed itself,
    // and removing it a second time would make GLib complain.
    ASSERT_FALSE(timedOut) << "terminateApp did not quit the application";
    g_source_remove(timeout);
    EXPECT_TRUE(context.answer);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(log.contains("Utils::updatePellarIfNeeded")) << log.text();

    // A fresh capture, so that the line logged by the first termination cannot be mistaken for a
    // second one.
    LogCapture after;
    platform::NotificationCenter::defaultCenter().postNotificationName(
        AppDelegate::kTerminateNotification);
    EXPECT_FALSE(after.contains("Utils::updatePellarIfNeeded")) << after.text();
    g_object_unref(application);
}

// Answers alerts from a queue (then the first button) and records them.
class RecordingAlertPresenter final : public platform::AlertPresenter {
public:
    int runModal(const platform::Alert& alert) override {
        // Recorded before the answer is chosen, so a cancelled or dismissed alert is listed too.
        shown.push_back(alert);
        // In the confirmation the first button is Uninstall, so a test that queues nothing goes
        // through with the removal.
        if (answers.empty()) {
            return kFirstButtonReturn;
        }
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::vector<platform::Alert> shown;
    std::deque<int> answers;
};

// What the removal script's copy looked like while it "ran".
struct ScriptRun {
    std::filesystem::path script;
    std::vector<std::string> arguments;
    bool withAdministratorRights = false;
    std::string content;
    unsigned fileMode = 0;
    unsigned folderMode = 0;
    bool symbolicLink = false;
};

// Answers the system-wide part and the user's part each with its own
// outcome, and notes every run and the web engine's stops and starts in one
// sequence.
class ScriptedScriptRunner final : public platform::ScriptRunner {
public:
    platform::ScriptOutcome runScript(const std::filesystem::path& script,
                                      const std::vector<std::string>& arguments,
                                      bool withAdministratorRights) override {
        // The content and modes are taken during the call, because the delegate may delete the
        // copy as soon as the run is over.
        ScriptRun run{script, arguments, withAdministratorRights, readWholeFile(script)};
        struct stat file {};
        struct stat folder {};
        // lstat does not follow links, so a link standing in for the script is seen as a link and
        // not as the file it points to.
        run.symbolicLink = lstat(script.c_str(), &file) == 0 && S_ISLNK(file.st_mode);
        // The mask drops the file type and keeps the permission and special bits: 0100600 becomes
        // 0600.
        run.fileMode = file.st_mode & 07777;
        if (stat(script.parent_path().c_str(), &folder) == 0) {
            run.folderMode = folder.st_mode & 07777;
        }
        // The part is told from the arguments alone, so the same fake can succeed for one part and
        // fail for the other within a single uninstall.
        const bool systemPart =
            std::find(arguments.begin(), arguments.end(), "--system-only") != arguments.end();
        events.push_back(systemPart ? "system part" : "user part");
        runs.push_back(run);
        return systemPart ? systemOutcome : userOutcome;
    }
    bool asksForAdministratorRights() const override { return asksForRights; }

    std::vector<ScriptRun> runs;
    std::vector<std::string> events;
    // Both parts succeed unless a test says otherwise. The outcomes stay set from one run to the
    // next until they are assigned again.
    platform::ScriptOutcome systemOutcome{platform::ScriptOutcome::Result::Succeeded, ""};
    platform::ScriptOutcome userOutcome{platform::ScriptOutcome::Result::Succeeded, ""};
    bool asksForRights = true;
};

constexpr int kUninstall = platform::AlertPresenter::kFirstButtonReturn;
// Buttons answer with consecutive numbers, and Cancel is the second one in the confirmation.
constexpr int kCancel = platform::AlertPresenter::kFirstButtonReturn + 1;
const std::vector<std::string> kSystemPart = {"--skip-kill", "--system-only"};
const std::vector<std::string> kUserPart = {"--skip-kill", "--user-only"};

std::string confirmationText(const std::string& installations) {
    return "This will completely remove Ruvo Tessro Pellar from this computer, including all "
           "preferences and support files.\n\n" +
           installations + "\n\nThis action cannot be undone.";
}

std::string installationText(const std::filesystem::path& location, const std::string& level) {
    return "Install location: " + location.string() + "\nInstall level: " + level;
}

// The script's path has to come from the recorded run, since the copy's folder gets a new name
// each time. An empty detail leaves the text starting with the two line breaks.
std::string failureText(const std::string& detail, const std::filesystem::path& script) {
    return detail + "\n\nYou can run this manually for diagnostics:\n/bin/bash " + script.string() +
           " --skip-kill";
}

void expectAlert(const platform::Alert& alert, const std::string& message,
                 const std::string& informative, platform::Alert::Style style,
                 const std::vector<std::string>& buttons) {
    EXPECT_EQ(alert.messageText, message);
    EXPECT_EQ(alert.informativeText, informative);
    EXPECT_EQ(alert.style, style);
    EXPECT_EQ(alert.buttons, buttons);
}

// Holds a delegate whose alerts, scripts, quitting and web engine are all replaced by recorders,
// and whose paths lead into a temporary folder. The services are filled in before the delegate is
// made, because it receives them in its constructor.
class UninstallTest : public testing::Test {
protected:
    void SetUp() override {
        application = g_application_new("com.ruvotessro.PellarTest", G_APPLICATION_NON_UNIQUE);
        auto presenterOwner = std::make_unique<RecordingAlertPresenter>();
        // The raw pointer is taken before ownership moves into the services. It stays usable as
        // long as that slot is not replaced.
        presenter = presenterOwner.get();
        own.alerts = std::move(presenterOwner);
        auto runnerOwner = std::make_unique<ScriptedScriptRunner>();
        runner = runnerOwner.get();
        own.scripts = std::move(runnerOwner);

        // Control and non-UTF-8 bytes, a carriage return and a missing final line break are there
        // so that a copy made as text, or tidied on the way, would differ from the original.
        scriptContent = "#!/bin/bash\n# removes everything\n\x01\xff\r\nexit 0";
        writeWholeFile(temp / "bundle/uninstall_pellar.sh", scriptContent);
        paths.systemWideInstall = temp / "opt/Ruvo Tessro Pellar.app";
        paths.userInstall = temp / "home/Applications/Ruvo Tessro Pellar.app";
        paths.script = temp / "bundle/uninstall_pellar.sh";
        paths.temporaryFolder = temp / "tmp";
        // The folder has to exist beforehand: the delegate does not create it, and the preparation
        // case below relies on that.
        std::filesystem::create_directories(paths.temporaryFolder);

        delegate.emplace(application, own.services(), ApiHandler::getInstance());
        delegate->setUninstallPaths(paths);
        delegate->setQuitHandler([this] { ++quits; });
        // The engine writes into the runner's own list, which is what lets a test see whether it
        // stopped before or after a script part.
        delegate->setUninstallWebEngine({[this] { runner->events.push_back("engine stopped"); },
                                         [this] { runner->events.push_back("engine started"); }});
    }

    void TearDown() override {
        // The delegate goes first, while the application it was given still exists.
        delegate.reset();
        g_object_unref(application);
    }

    // A bare folder is enough for the delegate to count the location as installed. The fake runner
    // deletes nothing, so it stays until a test removes it.
    void install(const std::filesystem::path& location) {
        std::filesystem::create_directories(location / "Contents/Linux");
    }

    // Clears what was recorded, not what was arranged: queued answers, script outcomes, paths and
    // installed folders carry over and must be set again where a case needs other values.
    void reset() {
        presenter->shown.clear();
        runner->runs.clear();
        runner->events.clear();
        quits = 0;
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> shown;
        for (const auto& alert : presenter->shown) {
            shown.push_back(alert.messageText);
        }
        return shown;
    }

    TempFolder temp;
    TestServices own;
    GApplication* application = nullptr;
    RecordingAlertPresenter* presenter = nullptr;
    ScriptedScriptRunner* runner = nullptr;
    std::string scriptContent;
    AppDelegate::UninstallPaths paths;
    std::optional<AppDelegate> delegate;
    int quits = 0;
};

// Each way a run for a user-level installation can end: the alerts it shows
// in order, what ran, whether the application quits and whether the copy
// is kept for the user to run again.
TEST_F(UninstallTest, eachOutcomeShowsItsAlertsAndOnlySuccessQuits) {
    using Result = platform::ScriptOutcome::Result;
    // The change is applied to a copy of the fixture's paths, and the answers replace the
    // presenter's queue for that case.
    struct Case {
        const char* name;
        bool installed;
        std::deque<int> answers;
        std::function<void(AppDelegate::UninstallPaths&)> change;
        Result result;
        std::vector<std::string> alerts;
        std::vector<std::string> events;
        bool quits;
    };
    const std::string confirm = "Uninstall Ruvo Tessro Pellar";
    const auto unchanged = [](AppDelegate::UninstallPaths&) {};
    const std::vector<std::string> removal = {"engine stopped", "user part"};
    // The three "Uninstall Error" cases list no events at all, so finding and copying the script
    // must come before the engine is stopped; an early failure then leaves the engine running.
    // Once the engine has stopped, a failed script has to bring it back, while a success leaves it
    // stopped because the application is about to quit.
    const std::vector<Case> cases = {
        {"not installed",
         false,
         {},
         unchanged,
         Result::Succeeded,
         {"No Installation Found"},
         {},
         false},
        {"confirmation cancelled",
         true,
         {kCancel},
         unchanged,
         Result::Succeeded,
         {confirm},
         {},
         false},
        {"confirmation dismissed",
         true,
         {platform::AlertPresenter::kDismissed},
         unchanged,
         Result::Succeeded,
         {confirm},
         {},
         false},
        {"script missing",
         true,
         {},
         [](auto& p) { p.script = p.temporaryFolder / "none.sh"; },
         Result::Succeeded,
         {confirm, "Uninstall Error"},
         {},
         false},
        {"no bundle",
         true,
         {},
         [](auto& p) { p.script.reset(); },
         Result::Succeeded,
         {confirm, "Uninstall Error"},
         {},
         false},
        {"preparation failed",
         true,
         {},
         [](auto& p) { p.temporaryFolder = p.temporaryFolder / "missing"; },
         Result::Succeeded,
         {confirm, "Uninstall Error"},
         {},
         false},
        {"failed",
         true,
         {},
         unchanged,
         Result::Failed,
         {confirm, "Uninstall Failed"},
         {"engine stopped", "user part", "engine started"},
         false},
        {"succeeded",
         true,
         {},
         unchanged,
         Result::Succeeded,
         {confirm, "Uninstall Complete"},
         removal,
         true},
    };
    // The uninstall must quit through the quit handler and not through the terminate notification,
    // which would also apply a staged update to the application just removed.
    bool terminatePosted = false;
    platform::NotificationCenter::defaultCenter().addObserver(
        this, AppDelegate::kTerminateNotification, [&] { terminatePosted = true; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(paths.userInstall);
        if (c.installed) {
            install(paths.userInstall);
        }
        // A fresh copy for each case, so that a removed script or a missing folder does not leak
        // into the next one.
        auto changed = paths;
        c.change(changed);
        delegate->setUninstallPaths(changed);
        reset();
        // The assignment also discards answers that an earlier case did not use.
        presenter->answers = c.answers;
        runner->userOutcome = {c.result, "the script's own words"};

        LogCapture log;
        OutputCapture output;
        delegate->uninstallApp();

        EXPECT_EQ(titles(), c.alerts);
        EXPECT_EQ(runner->events, c.events);
        EXPECT_EQ(quits, c.quits ? 1 : 0);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(output.text(), "");
        // Cases that stop before the script have no runs, so nothing is checked here for them; the
        // comparison of events above covers them.
        for (const auto& run : runner->runs) {
            EXPECT_EQ(run.arguments, kUserPart);
            EXPECT_FALSE(run.withAdministratorRights);
            // With these cases a run that does not quit is one that failed, and its alert tells
            // the user to start the copy by hand. After a success both the file and its folder
            // must be gone.
            EXPECT_EQ(std::filesystem::exists(run.script), !c.quits)
                << "the copy stays only for a run the user may repeat";
            EXPECT_EQ(std::filesystem::exists(run.script.parent_path()), !c.quits);
        }
    }
    // The observer refers to a local of this test, so it has to be removed before that local goes
    // out of scope.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_FALSE(terminatePosted);
}

// With the system-wide installation present, rights are asked for its part
// alone; the user's part is done whatever became of it, after the engine
// stopped, and the alert says what stays and why in words of its own.
TEST_F(UninstallTest, theUsersPartIsDoneWhateverBecomesOfTheSystemWidePart) {
    using Result = platform::ScriptOutcome::Result;
    const std::string kept = "The installation for all users in " +
                             paths.systemWideInstall.string() + " stays, because ";
    // The path stands in quotes because it contains spaces; without them the shell would split the
    // command the user pastes.
    const std::string hint =
        "\n\nAn administrator can remove it with:\nsudo bash \"" +
        (paths.systemWideInstall / "Contents/Resources/uninstall_pellar.sh").string() +
        "\" --system-only";
    const std::string removedForUser =
        "Ruvo Tessro Pellar has been removed from your account, with your preferences and support "
        "files.\n\n";
    struct Case {
        const char* name;
        platform::ScriptOutcome system;
        std::string title;
        std::string text;
    };
    // For a refusal or a missing service the alert uses fixed wording and leaves out what the tool
    // printed. The failed removal is the exception: the lines under "Still present:" are kept as
    // bullets, so "  /etc/xdg/x.plist" becomes "• /etc/xdg/x.plist", while the dpkg line and the
    // banners are dropped.
    const std::vector<Case> cases = {
        {"rights given",
         {Result::Succeeded, ""},
         "Uninstall Complete",
         "Ruvo Tessro Pellar has been successfully removed from this computer."},
        {"prompt dismissed",
         {Result::Cancelled, ""},
         "Uninstall Incomplete",
         removedForUser + kept + "administrator rights were not given." + hint},
        {"not authorised",
         {Result::Refused, "Not authorized\n\nThis incident has been reported.\n"},
         "Uninstall Incomplete",
         removedForUser + kept + "this account may not use administrator rights for it." + hint},
        {"no policy daemon",
         {Result::AuthorisationUnavailable,
          "Error getting authority: Error initializing authority: Could not connect: No such file "
          "or directory\n"},
         "Uninstall Incomplete",
         removedForUser + kept +
             "this computer has no service running that could ask for administrator rights." +
             hint},
        {"removal failed",
         {Result::Failed,
          "===== Uninstalling =====\nE: dpkg was interrupted\nUninstall incomplete. Still "
          "present:\n  /opt/Ruvo Tessro Pellar.app (package ruvo-tessro-pellar)\n  "
          "/etc/xdg/x.plist\n=====\n"},
         "Uninstall Incomplete",
         removedForUser + kept +
             "removing it did not finish.\n\nStill present:\n• /opt/Ruvo Tessro Pellar.app "
             "(package ruvo-tessro-pellar)\n• /etc/xdg/x.plist" +
             hint},
    };
    // Installed once for all cases, since the fake runner leaves both folders in place.
    install(paths.systemWideInstall);
    install(paths.userInstall);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        runner->systemOutcome = c.system;

        delegate->uninstallApp();

        // The system-wide part comes first, so the rights have been granted or denied before the
        // engine is stopped for the user's part.
        EXPECT_EQ(runner->events,
                  (std::vector<std::string>{"system part", "engine stopped", "user part"}));
        ASSERT_EQ(runner->runs.size(), 2u);
        EXPECT_EQ(runner->runs[0].arguments, kSystemPart);
        EXPECT_TRUE(runner->runs[0].withAdministratorRights);
        EXPECT_EQ(runner->runs[1].arguments, kUserPart);
        EXPECT_FALSE(runner->runs[1].withAdministratorRights);
        ASSERT_EQ(presenter->shown.size(), 2u);
        // The first alert is the confirmation; the second one reports the result. The complete
        // case alone is informational with an OK button, and the others are warnings that name no
        // buttons.
        expectAlert(presenter->shown[1], c.title, c.text,
                    c.title == "Uninstall Complete" ? platform::Alert::Style::Informational
                                                    : platform::Alert::Style::Warning,
                    c.title == "Uninstall Complete" ? std::vector<std::string>{"OK"}
                                                    : std::vector<std::string>{});
        // The application quits even when the system-wide copy stays, because the user's part
        // succeeded and the account no longer has its files.
        EXPECT_EQ(quits, 1);
        EXPECT_FALSE(std::filesystem::exists(runner->runs[0].script.parent_path()));
    }

    // The user's part failing too: the engine comes back, nothing quits, and
    // the alert names both what failed and what stayed.
    reset();
    runner->systemOutcome = {Result::Cancelled, ""};
    // The banner line is there to be dropped: the alert expected below starts directly with "Could
    // not remove".
    runner->userOutcome = {Result::Failed, "=====\nCould not remove /home/a/.config/x.plist\n"};
    delegate->uninstallApp();
    EXPECT_EQ(runner->events, (std::vector<std::string>{"system part", "engine stopped",
                                                        "user part", "engine started"}));
    ASSERT_EQ(presenter->shown.size(), 2u);
    expectAlert(presenter->shown[1], "Uninstall Failed",
                failureText("Could not remove /home/a/.config/x.plist\n\nThe installation for all "
                            "users in " +
                                paths.systemWideInstall.string() +
                                " also stays, because administrator rights were not given.",
                            runner->runs[0].script),
                platform::Alert::Style::Warning, {});
    EXPECT_EQ(quits, 0);
    // The alert has just named this path for a manual run, so the file must still be there.
    EXPECT_TRUE(std::filesystem::exists(runner->runs[0].script));
}

TEST_F(UninstallTest, theAlertsCarryTheirExactTextsStylesAndButtons) {
    using Style = platform::Alert::Style;
    // The system-wide location is listed first, as in the confirmation.
    const std::string checked = "Checked locations:\n• " + paths.systemWideInstall.string() +
                                "\n• " + paths.userInstall.string();
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 1u);
    expectAlert(presenter->shown[0], "No Installation Found",
                "Ruvo Tessro Pellar is not installed on this computer.\n\n" + checked,
                Style::Informational, {"OK"});

    // This copy runs from somewhere else: it is there, just not installed.
    reset();
    // Working on a copy keeps the running bundle unset in the fixture's own paths, which are put
    // back after this step.
    auto elsewhere = paths;
    elsewhere.runningBundle = temp / "Downloads/Ruvo Tessro Pellar.app";
    delegate->setUninstallPaths(elsewhere);
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 1u);
    expectAlert(presenter->shown[0], "No Installation Found",
                "This copy of Ruvo Tessro Pellar runs from " + elsewhere.runningBundle->string() +
                    ", which is not one of its install locations, so this command cannot remove "
                    "it.\n\n" +
                    checked + "\n\nTo remove this copy, delete its folder.",
                Style::Informational, {"OK"});
    delegate->setUninstallPaths(paths);

    install(paths.userInstall);
    reset();
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 2u);
    expectAlert(presenter->shown[0], "Uninstall Ruvo Tessro Pellar",
                confirmationText(installationText(paths.userInstall, "current user only")),
                Style::Critical, {"Uninstall", "Cancel"});
    expectAlert(presenter->shown[1], "Uninstall Complete",
                "Ruvo Tessro Pellar has been successfully removed from this computer.",
                Style::Informational, {"OK"});

    reset();
    // The lambda is called on the spot to pass an altered copy of the paths, so the fixture's own
    // stay as they were for the next step.
    delegate->setUninstallPaths([&] {
        auto changed = paths;
        changed.script.reset();
        return changed;
    }());
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 2u);
    expectAlert(presenter->shown[1], "Uninstall Error",
                "The uninstall script was not found inside the application bundle. The app may be "
                "corrupted.\n\nPlease reinstall or manually delete the app.",
                Style::Warning, {});

    reset();
    delegate->setUninstallPaths([&] {
        auto changed = paths;
        // Copying into a folder that does not exist fails, and the system's own message for that
        // is what follows "Details:".
        changed.temporaryFolder /= "missing";
        return changed;
    }());
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 2u);
    expectAlert(presenter->shown[1], "Uninstall Error",
                "Failed to prepare the uninstall script.\n\nDetails: No such file or directory",
                Style::Warning, {});
}

// The failure alert keeps the script's explanation and drops its framing.
TEST_F(UninstallTest, theFailureDetailKeepsTheScriptsLinesWithoutBannersOrBlanks) {
    struct Case {
        const char* name;
        std::string output;
        std::string detail;
    };
    // Lines made up of whitespace go, but the lines that stay keep their own: "  rm: Permission
    // denied" holds on to its indent and its trailing tab. A line with "No installation found"
    // replaces the whole detail, whatever surrounds it. Output that was empty from the start gets
    // the fallback sentence, while output that is emptied by the filtering stays empty.
    const std::vector<Case> cases = {
        {"banner, text, spaces, text, final break",
         "===== Removing Ruvo Tessro Pellar =====\nCould not remove the bundle\n   \n  rm: "
         "Permission denied\t\n",
         "Could not remove the bundle\n  rm: Permission denied\t"},
        {"blank and tab-only lines, order kept", "b\n\n \t \na\n\nc", "b\na\nc"},
        {"nothing installed, whatever else it says",
         "=====\nfirst\nError: No installation found in /opt or ~/Applications\nlast",
         "Ruvo Tessro Pellar is not installed on this computer."},
        {"empty output", "", "An unknown error occurred while starting uninstallation."},
        {"only banners and blanks", "=====\n  \n===== done =====\n", ""},
    };
    install(paths.userInstall);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The outcome is always a failure here, because the script's output is shown in no other
        // result for the user's part.
        runner->userOutcome = {platform::ScriptOutcome::Result::Failed, c.output};
        delegate->uninstallApp();
        ASSERT_EQ(runner->runs.size(), 1u);
        ASSERT_EQ(presenter->shown.size(), 2u);
        expectAlert(presenter->shown[1], "Uninstall Failed",
                    failureText(c.detail, runner->runs[0].script), platform::Alert::Style::Warning,
                    {});
    }
}

// A system-wide installation is named first, and the confirmation says
// that only its part asks for administrator rights.
TEST_F(UninstallTest, theConfirmationNamesEveryInstallationItRemoves) {
    const std::string system = installationText(paths.systemWideInstall, "system-wide (all users)");
    const std::string user = installationText(paths.userInstall, "current user only");
    const std::string rights =
        "\n\nRemoving the installation for all users asks for administrator rights; your own copy "
        "and data are removed either way.";
    struct Case {
        const char* name;
        bool user;
        bool systemWide;
        bool asksForRights;
        std::string installations;
        std::size_t runs;
    };
    // A system-wide installation always gives two runs, even without a copy of the user's, because
    // the user's part follows it regardless. The sentence about rights needs both installations
    // and a runner that will ask; with just one installation, or when no prompt is going to
    // appear, it is left out.
    const std::vector<Case> cases = {
        {"user only", true, false, true, user, 1},
        {"system-wide only", false, true, true, system, 2},
        {"both", true, true, true, system + "\n\n" + user + rights, 2},
        {"both, run as root", true, true, false, system + "\n\n" + user, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both locations are emptied first, since the fake runs of the previous case removed
        // nothing.
        std::filesystem::remove_all(paths.userInstall);
        std::filesystem::remove_all(paths.systemWideInstall);
        if (c.user) {
            install(paths.userInstall);
        }
        if (c.systemWide) {
            install(paths.systemWideInstall);
        }
        reset();
        // The shared reset leaves this flag alone, so every case sets it.
        runner->asksForRights = c.asksForRights;
        delegate->uninstallApp();
        ASSERT_FALSE(presenter->shown.empty());
        EXPECT_EQ(presenter->shown[0].informativeText, confirmationText(c.installations));
        EXPECT_EQ(runner->runs.size(), c.runs);
    }
}

// The copy runs as root for a system-wide installation: it must be a file
// nobody else could have put there or can change, at a path nobody could
// predict.
TEST_F(UninstallTest, theScriptRunsFromAPrivateCopyNoOneElseCouldPlant) {
    install(paths.userInstall);
    // The name a copy would have if it lay directly in the temporary folder under the process
    // number. A link to another file waits there, so a copy written to that path would overwrite
    // the file behind it.
    const auto predictable =
        paths.temporaryFolder / ("ruvo_uninstall_" + std::to_string(getpid()) + ".sh");
    const auto victim = temp / "victim";
    writeWholeFile(victim, "keep me");
    std::filesystem::create_symlink(victim, predictable);

    // Run twice in one process, where the process number is the same, to show that the folder's
    // name does not depend on that number alone.
    delegate->uninstallApp();
    delegate->uninstallApp();

    ASSERT_EQ(runner->runs.size(), 2u);
    const auto& run = runner->runs[0];
    // The script lies two levels down: a folder made for this run, and the file inside it. The
    // file may keep its predictable name because the folder around it is the part that cannot be
    // guessed.
    EXPECT_EQ(run.script.parent_path().parent_path(), paths.temporaryFolder);
    // Searching backwards from position 0 can match at the very start or not at all, so this tests
    // for a prefix.
    EXPECT_EQ(run.script.parent_path().filename().string().rfind("ruvo_uninstall_", 0), 0u);
    EXPECT_EQ(run.script.filename(), predictable.filename());
    // Access for the owner alone on both levels. The file needs no execute bit, as it is handed to
    // bash as an argument.
    EXPECT_EQ(run.folderMode, 0700u);
    EXPECT_EQ(run.fileMode, 0600u);
    EXPECT_FALSE(run.symbolicLink);
    EXPECT_EQ(run.content, scriptContent);
    // If the copy had been written through the planted link, this text would be the script's.
    EXPECT_EQ(readWholeFile(victim), "keep me");
    EXPECT_NE(runner->runs[1].script.parent_path(), run.script.parent_path());
}

class UninstallMenuTest : public UninstallTest {
protected:
    // Returns a new reference that the caller has to release; menus it is added to take their own.
    static GMenu* section(std::initializer_list<std::pair<const char*, const char*>> items) {
        GMenu* menu = g_menu_new();
        for (const auto& [label, action] : items) {
            g_menu_append(menu, label, action);
        }
        return menu;
    }

    // An attribute that is absent and one that is not a string both give nothing. GLib hands out
    // an allocated copy, which is freed once the text is in the string.
    static std::optional<std::string> attribute(GMenuModel* menu, int index, const char* name) {
        gchar* value = nullptr;
        if (!g_menu_model_get_item_attribute(menu, index, name, "s", &value)) {
            return std::nullopt;
        }
        std::string text = value;
        g_free(value);
        return text;
    }
};

// The menu holds a submenu of sections; the item sits where each case puts
// it.
TEST_F(UninstallMenuTest, theUninstallItemIsFoundAndWiredWhereverItSits) {
    struct Case {
        const char* name;
        const char* label;
        const char* action;
        bool inSection;
        bool found;
    };
    // The action decides by itself, whatever the label says. Without it the label has to contain
    // the command's name, with other words allowed around it but upper and lower case as written.
    const std::vector<Case> cases = {
        {"by action, any label", "Remove", "app.uninstallApp", true, true},
        {"by a label with words around", "Please Uninstall Ruvo Tessro Pellar…", "app.other", true,
         true},
        {"by label, directly in the submenu", "Uninstall Ruvo Tessro Pellar", nullptr, false, true},
        {"label in other letters", "uninstall ruvo tessro pellar", "app.other", true, false},
        {"none", "Quit", "app.quit", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GMenu* bar = g_menu_new();
        GMenu* submenu = g_menu_new();
        GMenu* first = section({{"About", "app.about"}});
        // Either a section of its own or the submenu itself. In the second case this is no extra
        // reference, which is why the release below is tied to the first.
        GMenu* holder = c.inSection ? section({{"Help", "app.help"}}) : submenu;
        GMenuItem* item = g_menu_item_new(c.label, c.action);
        // An attribute that would hide the item while its action is disabled. It is set so that
        // its absence later shows that the wiring took it off.
        g_menu_item_set_attribute(item, "hidden-when", "s", "action-disabled");
        g_menu_append_item(holder, item);
        g_object_unref(item);
        // The item was appended last, so it has the highest index: 1 after "Help" in a section,
        // and 0 directly in the submenu, where "About" is added afterwards.
        const int index = g_menu_model_get_n_items(G_MENU_MODEL(holder)) - 1;
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(first));
        if (c.inSection) {
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(holder));
            // The submenu keeps the section alive, so the pointer can still be used below until
            // the bar is released.
            g_object_unref(holder);
        }
        g_menu_append_submenu(bar, "Ruvo Tessro Pellar", G_MENU_MODEL(submenu));
        g_object_unref(first);
        g_object_unref(submenu);

        AppDelegate wired(application, own.services(), ApiHandler::getInstance());
        wired.setMainMenu(G_MENU_MODEL(bar));
        wired.configureUninstallMenuItem();
        // The second call is deliberate: configuring again must find the item once more without
        // adding another action or a second item.
        wired.configureUninstallMenuItem();

        auto* action = g_action_map_lookup_action(G_ACTION_MAP(application), "uninstallApp");
        const auto configured = wired.uninstallMenuItem();
        if (!c.found) {
            // All cases share one application and found cases come earlier, so this also shows
            // that each delegate takes its action with it when it goes.
            EXPECT_EQ(action, nullptr);
            EXPECT_FALSE(configured);
            // An item that does not match must be left exactly as it was, both in its action and
            // in its hiding rule.
            EXPECT_EQ(attribute(G_MENU_MODEL(holder), index, "action"),
                      c.action ? std::optional<std::string>(c.action) : std::nullopt);
            EXPECT_TRUE(attribute(G_MENU_MODEL(holder), index, "hidden-when"));
            g_object_unref(bar);
            continue;
        }
        ASSERT_TRUE(configured);
        EXPECT_EQ(configured->menu.get(), G_MENU_MODEL(holder));
        // The wired item has to stay at its old place, so the menu's order does not change for the
        // user.
        EXPECT_EQ(configured->index, index);
        EXPECT_EQ(attribute(G_MENU_MODEL(holder), index, "action"), "app.uninstallApp");
        EXPECT_EQ(attribute(G_MENU_MODEL(holder), index, "label"), c.label);
        EXPECT_FALSE(attribute(G_MENU_MODEL(holder), index, "hidden-when"));
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(g_action_get_enabled(action));

        // Registered once: one activation runs the command once.
        presenter->shown.clear();
        g_action_activate(action, nullptr);
        // Nothing is installed in this fixture, so one run of the command shows one alert, "No
        // Installation Found"; a handler connected twice would show two.
        EXPECT_EQ(presenter->shown.size(), 1u);
        g_object_unref(bar);
    }
}

TEST_F(UninstallMenuTest, theSearchIsDepthFirstInMenuOrder) {
    GMenu* bar = g_menu_new();
    GMenu* submenu = section({{"inner", "app.inner"}});
    g_menu_append_submenu(bar, "outer", G_MENU_MODEL(submenu));
    g_menu_append(bar, "later", "app.later");
    std::vector<std::string> visited;
    const auto found =
        AppDelegate::findMenuItem(G_MENU_MODEL(bar), [&](GMenuModel* menu, int index) {
            visited.push_back(*attribute(menu, index, "label"));
            // Accepts the first item that is not "outer". Going down into the submenu reaches
            // "inner" next, whereas a search level by level would have stopped at "later".
            return visited.back() != "outer";
        });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->menu, G_MENU_MODEL(submenu));
    EXPECT_EQ(found->index, 0);
    EXPECT_EQ(visited, (std::vector<std::string>{"outer", "inner"}));
    g_object_unref(submenu);
    g_object_unref(bar);
}

// Opening the menu from the keyboard and pressing Return takes its first
// item, so the removal comes after every other command; the delegate's
// search finds it there all the same.
TEST_F(UninstallMenuTest, theRealMenuPutsUninstallLastWhereTheSearchFindsIt) {
    GMenu* menu = MainMenu::build();
    std::vector<std::string> actions;
    // The predicate never accepts, so the search walks the whole menu and serves as a traversal.
    // Items without an action, such as those that merely hold a submenu, are passed over.
    AppDelegate::findMenuItem(G_MENU_MODEL(menu), [&](GMenuModel* model, int index) {
        if (const auto action = attribute(model, index, "action")) {
            actions.push_back(*action);
        }
        return false;
    });
    // With fewer than two commands, being last would mean nothing.
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions.back(), MainMenu::kUninstallAction);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), MainMenu::kUninstallAction), 1);

    AppDelegate wired(application, own.services(), ApiHandler::getInstance());
    wired.setMainMenu(G_MENU_MODEL(menu));
    wired.configureUninstallMenuItem();
    const auto configured = wired.uninstallMenuItem();
    ASSERT_TRUE(configured);
    // The label is read back through the delegate's own result, which shows that the item it wired
    // is the one the user sees.
    EXPECT_EQ(attribute(configured->menu.get(), configured->index, "label"),
              "Uninstall Ruvo Tessro Pellar…");
    g_object_unref(menu);
}

}  // namespace
