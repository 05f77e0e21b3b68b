#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "Files.h"
#include "LogCapture.h"
#include "NotificationCenter.h"
#include "OutputCapture.h"
#include "Preferences.h"
#include "PropertyList.h"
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

}  // namespace
