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

namespace {

using namespace std::chrono_literals;

bool offlineCacheStoredIn(const std::filesystem::path& plist) {
    const auto value = platform::parsePropertyList(readWholeFile(plist));
    const auto* dict = value ? value->get<platform::PlistDict>() : nullptr;
    const auto* entry = dict ? dict->find(AppDelegate::kOfflineWebCacheKey) : nullptr;
    const bool* flag = entry ? entry->get<bool>() : nullptr;
    return flag != nullptr && *flag;
}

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
        layers.user = temp / "home/.config/app.plist";
        layers.system = temp / "etc/xdg/app.plist";
        platform::Preferences::installStandard(platform::Preferences::create(layers));
        SessionDetails::getInstance().setWebServerName("pellar.example.test");
    }

    TempFolder temp;
    ScopedHome home{temp / "home"};
    platform::PreferenceLayers layers;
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
    const std::vector<Case> cases = {
        {"update", ScriptedHttpClient::answer(200, R"({"representation":{"update":true}})"), 1},
        {"no update", ScriptedHttpClient::answer(200, R"({"representation":{"update":false}})"), 1},
        {"server error", ScriptedHttpClient::answer(500, "{}"), 0},
        {"no answer", {.status = 0, .body = {}, .error = refused, .url = {}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(layers.user);
        platform::Preferences::installStandard(platform::Preferences::create(layers));
        auto& session = SessionDetails::getInstance();
        session.setLocalRuvoAppVersion("stale");
        session.setPellarUpdateNeeded(false);

        auto& client = ScriptedHttpClient::install(c.answer);
        std::optional<std::string> agentVersionAtCheck;
        bool cacheOnDiskAtCheck = false;
        client.onSend = [&] {
            agentVersionAtCheck = session.localRuvoAppVersion();
            cacheOnDiskAtCheck = offlineCacheStoredIn(layers.user);
        };

        OutputCapture output;
        LogCapture log;
        AppDelegate delegate(nullptr);
        delegate.applicationDidFinishLaunching();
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
    GApplication* application =
        g_application_new("com.ruvotessro.PellarTest", G_APPLICATION_NON_UNIQUE);
    AppDelegate delegate(application);
    delegate.applicationWillFinishLaunching();

    int quits = 0;
    struct Context {
        AppDelegate* delegate;
        bool answer = false;
    } context{&delegate};
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         g_application_hold(app);
                         auto* ctx = static_cast<Context*>(data);
                         ctx->answer =
                             ctx->delegate->applicationShouldTerminateAfterLastWindowClosed();
                     }),
                     &context);
    g_signal_connect(
        application, "shutdown",
        G_CALLBACK(+[](GApplication*, gpointer count) { ++*static_cast<int*>(count); }), &quits);

    // A delegate that never quits would leave the loop running for good.
    bool timedOut = false;
    struct Guard {
        GApplication* application;
        bool* timedOut;
    } guard{application, &timedOut};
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
    ASSERT_FALSE(timedOut) << "terminateApp did not quit the application";
    g_source_remove(timeout);
    EXPECT_TRUE(context.answer);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(log.contains("Utils::updatePellarIfNeeded")) << log.text();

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
        shown.push_back(alert);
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

class ScriptedScriptRunner final : public platform::ScriptRunner {
public:
    platform::ScriptOutcome runScript(const std::filesystem::path& script,
                                      const std::vector<std::string>& arguments,
                                      bool withAdministratorRights) override {
        ScriptRun run{script, arguments, withAdministratorRights, readWholeFile(script)};
        struct stat file {};
        struct stat folder {};
        run.symbolicLink = lstat(script.c_str(), &file) == 0 && S_ISLNK(file.st_mode);
        run.fileMode = file.st_mode & 07777;
        if (stat(script.parent_path().c_str(), &folder) == 0) {
            run.folderMode = folder.st_mode & 07777;
        }
        runs.push_back(run);
        return outcome;
    }

    std::vector<ScriptRun> runs;
    platform::ScriptOutcome outcome{platform::ScriptOutcome::Result::Succeeded, ""};
};

constexpr int kUninstall = platform::AlertPresenter::kFirstButtonReturn;
constexpr int kCancel = platform::AlertPresenter::kFirstButtonReturn + 1;
const std::string kNotInstalledText =
    "Ruvo Tessro Pellar is not installed on this computer.\n\nChecked locations:\n• /opt/\n• "
    "~/Applications/";

std::string confirmationText(const std::string& location, const std::string& level) {
    return "This will completely remove Ruvo Tessro Pellar from this computer, including all "
           "preferences and support files.\n\nInstall location: " +
           location + "\nInstall level: " + level + "\n\nThis action cannot be undone.";
}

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

class UninstallTest : public testing::Test {
protected:
    void SetUp() override {
        application = g_application_new("com.ruvotessro.PellarTest", G_APPLICATION_NON_UNIQUE);
        auto presenterOwner = std::make_unique<RecordingAlertPresenter>();
        presenter = presenterOwner.get();
        platform::AlertPresenter::installStandard(std::move(presenterOwner));
        auto runnerOwner = std::make_unique<ScriptedScriptRunner>();
        runner = runnerOwner.get();
        platform::ScriptRunner::installStandard(std::move(runnerOwner));

        scriptContent = "#!/bin/bash\n# removes everything\n\x01\xff\r\nexit 0";
        writeWholeFile(temp / "bundle/uninstall_pellar.sh", scriptContent);
        paths.systemWideInstall = temp / "opt/Ruvo Tessro Pellar.app";
        paths.userInstall = temp / "home/Applications/Ruvo Tessro Pellar.app";
        paths.script = temp / "bundle/uninstall_pellar.sh";
        paths.temporaryFolder = temp / "tmp";
        std::filesystem::create_directories(paths.temporaryFolder);

        delegate.emplace(application);
        delegate->setUninstallPaths(paths);
        delegate->setQuitHandler([this] { ++quits; });
    }

    void TearDown() override {
        delegate.reset();
        g_object_unref(application);
    }

    void install(const std::filesystem::path& location) {
        std::filesystem::create_directories(location / "Contents/Linux");
    }

    TempFolder temp;
    GApplication* application = nullptr;
    RecordingAlertPresenter* presenter = nullptr;
    ScriptedScriptRunner* runner = nullptr;
    std::string scriptContent;
    AppDelegate::UninstallPaths paths;
    std::optional<AppDelegate> delegate;
    int quits = 0;
};

// Each way a run can end, the alerts it shows in order, whether the script
// ran and whether the application quits.
TEST_F(UninstallTest, eachOutcomeShowsItsAlertsAndOnlySuccessQuits) {
    using Result = platform::ScriptOutcome::Result;
    struct Case {
        const char* name;
        bool installed;
        std::deque<int> answers;
        std::function<void(AppDelegate::UninstallPaths&)> change;
        Result result;
        std::vector<std::string> alerts;
        bool runs;
        bool quits;
    };
    const std::string confirm = "Uninstall Ruvo Tessro Pellar";
    const auto unchanged = [](AppDelegate::UninstallPaths&) {};
    const std::vector<Case> cases = {
        {"not installed",
         false,
         {},
         unchanged,
         Result::Succeeded,
         {"No Installation Found"},
         false,
         false},
        {"confirmation cancelled",
         true,
         {kCancel},
         unchanged,
         Result::Succeeded,
         {confirm},
         false,
         false},
        {"confirmation dismissed",
         true,
         {platform::AlertPresenter::kDismissed},
         unchanged,
         Result::Succeeded,
         {confirm},
         false,
         false},
        {"script missing",
         true,
         {},
         [](auto& p) { p.script = p.temporaryFolder / "none.sh"; },
         Result::Succeeded,
         {confirm, "Uninstall Error"},
         false,
         false},
        {"no bundle",
         true,
         {},
         [](auto& p) { p.script.reset(); },
         Result::Succeeded,
         {confirm, "Uninstall Error"},
         false,
         false},
        {"preparation failed",
         true,
         {},
         [](auto& p) { p.temporaryFolder = p.temporaryFolder / "missing"; },
         Result::Succeeded,
         {confirm, "Uninstall Error"},
         false,
         false},
        {"authorisation cancelled", true, {}, unchanged, Result::Cancelled, {confirm}, true, false},
        {"failed", true, {}, unchanged, Result::Failed, {confirm, "Uninstall Failed"}, true, false},
        {"succeeded",
         true,
         {},
         unchanged,
         Result::Succeeded,
         {confirm, "Uninstall Complete"},
         true,
         true},
    };
    bool terminatePosted = false;
    platform::NotificationCenter::defaultCenter().addObserver(
        this, AppDelegate::kTerminateNotification, [&] { terminatePosted = true; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(paths.userInstall);
        if (c.installed) {
            install(paths.userInstall);
        }
        auto changed = paths;
        c.change(changed);
        delegate->setUninstallPaths(changed);
        presenter->shown.clear();
        presenter->answers = c.answers;
        runner->runs.clear();
        runner->outcome = {c.result, "the script's own words"};
        quits = 0;

        LogCapture log;
        OutputCapture output;
        delegate->uninstallApp();

        std::vector<std::string> shown;
        for (const auto& alert : presenter->shown) {
            shown.push_back(alert.messageText);
        }
        EXPECT_EQ(shown, c.alerts);
        EXPECT_EQ(runner->runs.size(), c.runs ? 1u : 0u);
        EXPECT_EQ(quits, c.quits ? 1 : 0);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(output.text(), "");
    }
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_FALSE(terminatePosted);
}

TEST_F(UninstallTest, theAlertsCarryTheirExactTextsStylesAndButtons) {
    using Style = platform::Alert::Style;
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 1u);
    expectAlert(presenter->shown[0], "No Installation Found", kNotInstalledText,
                Style::Informational, {"OK"});

    install(paths.userInstall);
    presenter->shown.clear();
    delegate->uninstallApp();
    ASSERT_EQ(presenter->shown.size(), 2u);
    expectAlert(presenter->shown[0], "Uninstall Ruvo Tessro Pellar",
                confirmationText(paths.userInstall.string(), "current user only"), Style::Critical,
                {"Uninstall", "Cancel"});
    expectAlert(presenter->shown[1], "Uninstall Complete",
                "Ruvo Tessro Pellar has been successfully removed from this computer.",
                Style::Informational, {"OK"});

    presenter->shown.clear();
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

    presenter->shown.clear();
    delegate->setUninstallPaths([&] {
        auto changed = paths;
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
        presenter->shown.clear();
        runner->runs.clear();
        runner->outcome = {platform::ScriptOutcome::Result::Failed, c.output};
        delegate->uninstallApp();
        ASSERT_EQ(runner->runs.size(), 1u);
        ASSERT_EQ(presenter->shown.size(), 2u);
        expectAlert(presenter->shown[1], "Uninstall Failed",
                    failureText(c.detail, runner->runs[0].script), platform::Alert::Style::Warning,
                    {});
    }
    EXPECT_EQ(quits, 0);
}

// A system-wide installation wins, and only it asks for administrator
// rights.
TEST_F(UninstallTest, theInstallationLevelDecidesLocationAndAdministratorRights) {
    struct Case {
        const char* name;
        bool user;
        bool systemWide;
        std::filesystem::path location;
        std::string level;
    };
    const std::vector<Case> cases = {
        {"user only", true, false, paths.userInstall, "current user only"},
        {"both", true, true, paths.systemWideInstall, "system-wide (all users)"},
        {"system-wide only", false, true, paths.systemWideInstall, "system-wide (all users)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(paths.userInstall);
        std::filesystem::remove_all(paths.systemWideInstall);
        if (c.user) {
            install(paths.userInstall);
        }
        if (c.systemWide) {
            install(paths.systemWideInstall);
        }
        presenter->shown.clear();
        runner->runs.clear();
        delegate->uninstallApp();
        ASSERT_FALSE(presenter->shown.empty());
        EXPECT_EQ(presenter->shown[0].informativeText,
                  confirmationText(c.location.string(), c.level));
        ASSERT_EQ(runner->runs.size(), 1u);
        EXPECT_EQ(runner->runs[0].withAdministratorRights, c.systemWide);
        EXPECT_EQ(runner->runs[0].arguments, std::vector<std::string>{"--skip-kill"});
    }
}

// The copy runs as root for a system-wide installation: it must be a file
// nobody else could have put there or can change, at a path nobody could
// predict.
TEST_F(UninstallTest, theScriptRunsFromAPrivateCopyNoOneElseCouldPlant) {
    install(paths.userInstall);
    const auto predictable =
        paths.temporaryFolder / ("ruvo_uninstall_" + std::to_string(getpid()) + ".sh");
    const auto victim = temp / "victim";
    writeWholeFile(victim, "keep me");
    std::filesystem::create_symlink(victim, predictable);

    delegate->uninstallApp();
    delegate->uninstallApp();

    ASSERT_EQ(runner->runs.size(), 2u);
    const auto& run = runner->runs[0];
    EXPECT_EQ(run.script.parent_path().parent_path(), paths.temporaryFolder);
    EXPECT_EQ(run.script.parent_path().filename().string().rfind("ruvo_uninstall_", 0), 0u);
    EXPECT_EQ(run.script.filename(), predictable.filename());
    EXPECT_EQ(run.folderMode, 0700u);
    EXPECT_EQ(run.fileMode, 0600u);
    EXPECT_FALSE(run.symbolicLink);
    EXPECT_EQ(run.content, scriptContent);
    EXPECT_EQ(readWholeFile(victim), "keep me");
    EXPECT_NE(runner->runs[1].script.parent_path(), run.script.parent_path());
    EXPECT_TRUE(std::filesystem::exists(run.script)) << "the copy is kept for diagnostics";
}

class UninstallMenuTest : public UninstallTest {
protected:
    static GMenu* section(std::initializer_list<std::pair<const char*, const char*>> items) {
        GMenu* menu = g_menu_new();
        for (const auto& [label, action] : items) {
            g_menu_append(menu, label, action);
        }
        return menu;
    }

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
        GMenu* holder = c.inSection ? section({{"Help", "app.help"}}) : submenu;
        GMenuItem* item = g_menu_item_new(c.label, c.action);
        g_menu_item_set_attribute(item, "hidden-when", "s", "action-disabled");
        g_menu_append_item(holder, item);
        g_object_unref(item);
        const int index = g_menu_model_get_n_items(G_MENU_MODEL(holder)) - 1;
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(first));
        if (c.inSection) {
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(holder));
            g_object_unref(holder);
        }
        g_menu_append_submenu(bar, "Ruvo Tessro Pellar", G_MENU_MODEL(submenu));
        g_object_unref(first);
        g_object_unref(submenu);

        AppDelegate wired(application);
        wired.setMainMenu(G_MENU_MODEL(bar));
        wired.configureUninstallMenuItem();
        wired.configureUninstallMenuItem();

        auto* action = g_action_map_lookup_action(G_ACTION_MAP(application), "uninstallApp");
        const auto configured = wired.uninstallMenuItem();
        if (!c.found) {
            EXPECT_EQ(action, nullptr);
            EXPECT_FALSE(configured);
            EXPECT_EQ(attribute(G_MENU_MODEL(holder), index, "action"),
                      c.action ? std::optional<std::string>(c.action) : std::nullopt);
            EXPECT_TRUE(attribute(G_MENU_MODEL(holder), index, "hidden-when"));
            g_object_unref(bar);
            continue;
        }
        ASSERT_TRUE(configured);
        EXPECT_EQ(configured->menu.get(), G_MENU_MODEL(holder));
        EXPECT_EQ(configured->index, index);
        EXPECT_EQ(attribute(G_MENU_MODEL(holder), index, "action"), "app.uninstallApp");
        EXPECT_EQ(attribute(G_MENU_MODEL(holder), index, "label"), c.label);
        EXPECT_FALSE(attribute(G_MENU_MODEL(holder), index, "hidden-when"));
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(g_action_get_enabled(action));

        // Registered once: one activation runs the command once.
        presenter->shown.clear();
        g_action_activate(action, nullptr);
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
    AppDelegate::findMenuItem(G_MENU_MODEL(menu), [&](GMenuModel* model, int index) {
        if (const auto action = attribute(model, index, "action")) {
            actions.push_back(*action);
        }
        return false;
    });
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions.back(), MainMenu::kUninstallAction);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), MainMenu::kUninstallAction), 1);

    AppDelegate wired(application);
    wired.setMainMenu(G_MENU_MODEL(menu));
    wired.configureUninstallMenuItem();
    const auto configured = wired.uninstallMenuItem();
    ASSERT_TRUE(configured);
    EXPECT_EQ(attribute(configured->menu.get(), configured->index, "label"),
              "Uninstall Ruvo Tessro Pellar…");
    g_object_unref(menu);
}

}  // namespace
