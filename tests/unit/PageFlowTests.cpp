/*
 * Runs a PageFlow against fakes and checks which pages it loads, when it starts the monitor, what
 * it prints and how it answers navigation questions. FlowWorld builds the flow with its own
 * preferences and local pages. The view, the monitor and the reconnection checks write into one
 * shared Journal, and a table of cases lists steps that run() turns into calls on the flow or
 * moves of the fake clock. Each of these cases begins with viewDidLoad(). The deployment lives in
 * the process-wide SessionDetails, so each FlowWorld sets it afresh.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "NativeMessageHandler.h"
#include "OutputCapture.h"
#include "PageFlow.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "ProxySettingsPane.h"
#include "RecordingUrlOpener.h"
#include "SessionDetails.h"
#include "TempFolder.h"
#include "TestServices.h"

namespace {

using namespace std::chrono_literals;
using platform::PlistValue;
using Journal = std::vector<std::string>;

const std::string kJoin = "https://join.example.test/pellar/join?pellar_token=tok-51";
// Printed lines and page replies must show the token this way, while the view and the monitor get
// the full address.
const std::string kRedactedJoin = "https://join.example.test/pellar/join?pellar_token=<redacted>";
const std::string kNetTest = "URL NetTest : " + kRedactedJoin;
// Server, path and token; kJoin is what these three make as an address.
const JoinPage::Deployment kConfigured{"join.example.test", "pellar/join", "tok-51"};

// The view and the monitor write what they are asked into one journal, so a
// case shows the order of pages and monitor starts together.
class FakeView final : public PageView {
public:
    explicit FakeView(Journal& journal) : journal_(journal) {}

    void loadJoinPage(const std::string& address) override {
        journal_.push_back("join " + address);
        loading = address;
    }
    void loadLocalPage(const std::filesystem::path& file) override {
        // Just the file name, since the folder is temporary and has no fixed path.
        journal_.push_back("page " + file.filename().string());
        loading = "file://" + file.string();
    }
    // A reply to the no-internet page shows as the reason it names.
    void runScript(const std::string& script) override {
        scripts.push_back(script);
        // A script has the form name({...}). The last closing parenthesis ends the argument, so
        // parentheses inside the JSON do no harm; a reply with reason proxy is journalled as
        // "window.receiveConnectionProblem proxy".
        const auto start = script.find('(');
        const auto reply = nlohmann::json::parse(
            script.substr(start + 1, script.rfind(')') - start - 1), nullptr, false);
        journal_.push_back(script.substr(0, start) + " " + reply.value("reason", "?"));
    }
    void stopLoading() override { journal_.push_back("stop"); }
    // Reports whether there was a window to take the title; without one nothing is journalled.
    bool setTitle(const std::string& title) override {
        if (inWindow) {
            journal_.push_back("title " + title);
        }
        return inWindow;
    }

    bool inWindow = true;
    // The address of the load asked for last.
    std::string loading;
    // Kept in full, because the journal holds just the reason.
    std::vector<std::string> scripts;

private:
    Journal& journal_;
};

class FakeProxySettingsPane final : public platform::ProxySettingsPane {
public:
    bool isAvailable() const override { return available; }
    bool open() override { return available; }
    bool available = true;
};

class FakeMonitor final : public ReachabilityMonitor {
public:
    explicit FakeMonitor(Journal& journal) : journal_(journal) {}

    void setNetworkMonitorDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate) override {
        // Locked just for this check, so the entry tells whether the delegate was still alive when
        // it was handed over.
        journal_.push_back(delegate.lock() ? "monitor delegate" : "monitor without delegate");
    }
    void startMonitoringReachability(const std::string& url) override {
        journal_.push_back("monitor start " + url);
    }
    // Not journalled, so the expected journals say nothing about stops.
    void stopNetworkMonitoring() override {}

private:
    Journal& journal_;
};

// The clock moves only when a test says so; the one pending call fires when
// its time has come, and again if it restarted itself for a time already
// passed.
class FakeTimer final : public platform::Timer {
public:
    // Replaces a pending call together with its time; there is one slot.
    void start(std::chrono::milliseconds delay, std::function<void()> callback) override {
        due_ = now_ + delay;
        callback_ = std::move(callback);
    }
    // An empty callback is what marks the timer as idle; due_ keeps its old value.
    void cancel() override { callback_ = nullptr; }

    void advance(std::chrono::milliseconds time) {
        // The clock moves the full distance before a call is made. A callback due at 10 s fires
        // after advance(30s), and if it restarts the timer with 10 s, that counts from 30 s and
        // waits for the next advance.
        now_ += time;
        while (callback_ && due_ <= now_) {
            // Emptied before the call, so a restart from inside the callback is not wiped out
            // afterwards.
            std::exchange(callback_, nullptr)();
        }
    }

private:
    std::chrono::milliseconds now_{};
    std::chrono::milliseconds due_{};
    std::function<void()> callback_;
};

// Does nothing; it gives the flow a living delegate to hand to the monitor.
class Listener final : public NetworkMonitorDelegate {
public:
    void didRestoreConnection() override {}
    void didFailedToConnect(const FailedConnection&) override {}
};

// A page flow over fakes, with its own preferences and local pages, and the
// deployment in the session store.
class FlowWorld {
    // Must come first: own_ below builds file names from it, and the folder has to outlast the
    // members that use it.
    TempFolder temp_;
    // The lambda runs during construction, so the preferences point into this world's folder and
    // start without values from another test.
    TestServices own_ = [this] {
        TestServices own;
        own.preferences = platform::Preferences::create(
            {temp_ / "managed.plist", {}, temp_ / "user.plist", temp_ / "system.plist"});
        return own;
    }();

public:
    // flow is already built when this body runs, so the local pages and the session store are in
    // place for calls on it but not for its constructor. Without shipped pages the folder exists
    // and stays empty.
    explicit FlowWorld(const JoinPage::Deployment& deployment, bool shipsLocalPages = true) {
        const auto pages = temp_ / "Resources";
        std::filesystem::create_directories(pages);
        if (shipsLocalPages) {
            for (const char* name : {"MisconfigurationPage.html", "NoInternetPage.html"}) {
                std::ofstream(pages / name) << name;
            }
        }
        bridge.setLocalPagesFolder(pages);
        configure(deployment);
    }

    static void configure(const JoinPage::Deployment& deployment) {
        // One instance for the whole process, so the values outlast this world until the next one
        // overwrites them.
        auto& session = SessionDetails::getInstance();
        session.setWebServerName(deployment.webServerName);
        session.setPathForPellar(deployment.pathForPellar);
        session.setPellarToken(deployment.pellarToken);
    }

    std::optional<PlistValue> stored(const std::string& key) const {
        return own_.preferences->objectForKey(key);
    }
    platform::Preferences& preferences() { return *own_.preferences; }

    // The order of these members matters: view and monitor refer to journal, bridge is built from
    // monitor and service, and flow from what stands above it. Members are built from top to
    // bottom and destroyed in reverse.
    Journal journal;
    FakeView view{journal};
    FakeMonitor monitor{journal};
    FakeTimer timer;
    ApiHandler service{own_.services()};
    NativeMessageHandler bridge{own_.services(), monitor, service};
    RecordingUrlOpener opener;
    // Update checks wait here for an UpdateAnswers step, so a case can show what the flow does
    // before the answer comes.
    std::vector<std::function<void(bool)>> updateCompletions;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    FakeProxySettingsPane proxySettingsPane;
    // The flow reads this through a lambda on each call, so a test may change it after
    // construction.
    std::chrono::system_clock::time_point now{};
    PageFlow flow{{view, monitor, timer, bridge, opener,
                   ReconnectionChecks{
                       [this] { journal.push_back("agent version"); },
                       [this](std::function<void(bool)> completion) {
                           journal.push_back("update check");
                           updateCompletions.push_back(std::move(completion));
                       },
                   },
                   proxySettingsPane, *own_.preferences, [this] { return now; }}};
};

enum class Event {
    ViewDidLoad,
    LoadJoinPage,
    Commit,
    FailProvisional,
    Fail,
    ProcessEnded,
    ProcessOverMemory,
    Restore,
    UpdateAnswersTrue,
    UpdateAnswersFalse,
    Unreachable,
    UnreachableThroughProxy,
    // The load asked for last has ended.
    Finish,
    // A join points the session store at another web server, as one
    // without a data centre does after an organisation's own domain.
    JoinRepointsTheStore,
    // Writes "--" into the journal, so a case can pin what had happened before the steps that
    // follow.
    Mark,
};
using Step = std::variant<Event, std::chrono::milliseconds>;

void run(FlowWorld& world, const Step& step) {
    // A duration is a step of its own: it moves the fake clock and touches the flow only through a
    // timer that comes due.
    if (const auto* time = std::get_if<std::chrono::milliseconds>(&step)) {
        world.timer.advance(*time);
        return;
    }
    PageFlow& flow = world.flow;
    switch (std::get<Event>(step)) {
        case Event::ViewDidLoad:
            flow.viewDidLoad(world.listener);
            break;
        case Event::LoadJoinPage:
            flow.loadJoinPageURl();
            break;
        case Event::Commit:
            flow.didCommitNavigation();
            break;
        case Event::FailProvisional:
            flow.didFailProvisionalNavigation({ConnectionFailure::RefusedOrTimedOut, "refused"});
            break;
        case Event::Fail:
            flow.didFail({ConnectionFailure::Other, "boom"});
            break;
        case Event::ProcessEnded:
            flow.webProcessDidTerminate(false);
            break;
        case Event::ProcessOverMemory:
            flow.webProcessDidTerminate(true);
            break;
        case Event::Restore:
            flow.didRestoreConnection();
            break;
        case Event::UpdateAnswersTrue:
        case Event::UpdateAnswersFalse:
            // The list is emptied before the completions run, so each is answered once and a check
            // asked for meanwhile waits for the next answer.
            for (auto& completion : std::exchange(world.updateCompletions, {})) {
                completion(std::get<Event>(step) == Event::UpdateAnswersTrue);
            }
            break;
        case Event::Unreachable:
            flow.didFailedToConnect(
                {ConnectionFailure::HttpErrorStatus, "The server answered with status 503."});
            break;
        case Event::UnreachableThroughProxy:
            flow.didFailedToConnect(
                {ConnectionFailure::Proxy, "CONNECT tunnel failed, response 403"});
            break;
        case Event::Finish:
            // Finishes whatever was asked for last, so after a failure this is the local page's
            // file address, not the join page.
            flow.didFinishNavigation(world.view.loading);
            break;
        case Event::JoinRepointsTheStore:
            // Path and token stay the same, so a load built from the store would differ from kJoin
            // by its server alone.
            FlowWorld::configure({"pellar.example.test", "pellar/join", "tok-51"});
            break;
        case Event::Mark:
            world.journal.push_back("--");
            break;
    }
}

struct FlowCase {
    const char* what;
    // An empty token and no token at all are different cases: with "" the join page is requested
    // again after a failure, without a token it is not.
    JoinPage::Deployment deployment;
    std::vector<Step> steps;
    // What the view and the monitor were asked, in order, after the title.
    Journal journal;
    // Everything written to the standard output.
    std::vector<std::string> lines;
    // With false the folder holds no pages, and showing one leaves no journal entry.
    bool shipsLocalPages = true;
};

void PrintTo(const FlowCase& c, std::ostream* out) {
    *out << c.what;
}

class PageFlowCases : public testing::TestWithParam<FlowCase> {};

TEST_P(PageFlowCases, showsThePagesAndStartsTheMonitorAsTheEventsDemand) {
    const FlowCase& c = GetParam();
    FlowWorld world(c.deployment, c.shipsLocalPages);
    std::vector<std::string> lines;
    {
        // The block ends the capture before the expectations run, so GoogleTest's own messages are
        // not caught in it.
        OutputCapture output;
        for (const Step& step : c.steps) {
            run(world, step);
        }
        lines = output.lines();
    }
    // Each of these worlds starts without a stored title, so the default comes first in the
    // journal and the rows leave it out.
    Journal expected{"title Ruvo Tessro - Pellar"};
    expected.insert(expected.end(), c.journal.begin(), c.journal.end());
    EXPECT_EQ(world.journal, expected);
    EXPECT_EQ(lines, c.lines);
}

using E = Event;
const std::string kStarted[] = {"monitor delegate", "join " + kJoin, "monitor start " + kJoin};
const Journal kStart(std::begin(kStarted), std::end(kStarted));

// Returns a new journal, so the shared ones stay as they are and calls can be nested.
Journal after(const Journal& start, const Journal& rest) {
    Journal all = start;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// One failure gives all three: the join page is asked for again, the no-internet page follows at
// once in its place, and the monitor is started anew.
const Journal kRetried = {"join " + kJoin, "page NoInternetPage.html", "monitor start " + kJoin};
const std::string kCriticalFirst = "viewDidLoad() : ################ Critical ################";
const std::string kCriticalSecond =
    " webServerName is null or empty — Application is not configured correctly.";

// A join load has ten seconds to commit: at 9999 ms nothing has happened, 1 ms later it is stopped
// and handled as a failure, and a further 30 s add nothing because a local page has taken its
// place. Without shipped pages that replacement is missing. In the last row the failed probe shows
// nothing and the failed load leaves the retried join page under way, so 10 s later it is stopped
// and retried again. Reasons go to the no-internet page once it has loaded; while it is on its
// way, a later reason replaces the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageFlowCases,
    testing::Values(
        FlowCase{"a configured start shows the join page and starts the monitor",
                 kConfigured,
                 {E::ViewDidLoad},
                 kStart,
                 {}},
        FlowCase{"a failed load is retried once, then the no-internet page and the monitor",
                 kConfigured,
                 {E::ViewDidLoad, E::FailProvisional},
                 after(kStart, kRetried),
                 {kNetTest}},
        FlowCase{
            "a load that fails after its page arrived is logged first",
            kConfigured,
            {E::ViewDidLoad, E::Commit, E::Fail},
            after(kStart, kRetried),
            {"webView(_:didFail:withError:) : Page failed to load with error: boom", kNetTest}},
        FlowCase{"an empty token is retried too, with no query",
                 {"join.example.test", "pellar/join", ""},
                 {E::ViewDidLoad, E::FailProvisional},
                 {"monitor delegate", "join https://join.example.test/pellar/join",
                  "monitor start https://join.example.test/pellar/join",
                  "join https://join.example.test/pellar/join", "page NoInternetPage.html",
                  "monitor start https://join.example.test/pellar/join"},
                 {"URL NetTest : https://join.example.test/pellar/join"}},
        FlowCase{"without a token the join page is not requested again",
                 {"join.example.test", "pellar/join", {}},
                 {E::ViewDidLoad, E::FailProvisional},
                 {"monitor delegate", "join https://join.example.test/pellar/join",
                  "monitor start https://join.example.test/pellar/join", "page NoInternetPage.html",
                  "monitor start https://join.example.test/pellar/join"},
                 {"URL NetTest : https://join.example.test/pellar/join"}},
        FlowCase{"failed probes leave the no-internet page as it is and retry nothing",
                 kConfigured,
                 {E::ViewDidLoad, E::FailProvisional, E::Unreachable, E::Unreachable},
                 after(kStart, kRetried),
                 {kNetTest}},
        FlowCase{"a failed probe over the join page shows the no-internet page once, and "
                 "again once the join page has been asked for",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, E::Unreachable, E::Unreachable, E::Restore,
                  E::Unreachable, E::Unreachable},
                 after(kStart, {"page NoInternetPage.html", "agent version", "update check",
                                "join " + kJoin, "page NoInternetPage.html"}),
                 {}},
        FlowCase{
            "the no-internet page, once loaded, is told why the load failed, then in "
            "place why each probe failed",
            kConfigured,
            {E::ViewDidLoad, E::FailProvisional, E::Finish, E::Unreachable,
             E::UnreachableThroughProxy},
            after(after(kStart, kRetried), {"window.receiveConnectionProblem refused-or-timed-out",
                                            "window.receiveConnectionProblem http-error-status",
                                            "window.receiveConnectionProblem proxy"}),
            {kNetTest}},
        FlowCase{"a no-internet page on its way is told only the latest reason, once it has "
                 "loaded; the join page is told nothing",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, E::Finish, E::Unreachable, E::UnreachableThroughProxy,
                  E::Mark, E::Finish, E::Restore, E::Finish},
                 after(kStart,
                       {"page NoInternetPage.html", "--", "window.receiveConnectionProblem proxy",
                        "agent version", "update check", "join " + kJoin}),
                 {}},
        FlowCase{
            "a restored connection reads the agent version, checks for an update and "
            "loads the join page before the check answers",
            kConfigured,
            {E::ViewDidLoad, E::Commit, E::Unreachable, E::Restore, E::Mark, E::UpdateAnswersTrue},
            after(kStart, {"page NoInternetPage.html", "agent version", "update check",
                           "join " + kJoin, "--"}),
            {"didRestoreConnection() : Updateing webview since the network is restored."}},
        FlowCase{"after a join repointed the store, the window's own loads still go to the "
                 "page it started with",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, E::JoinRepointsTheStore, E::Restore, E::Commit,
                  E::FailProvisional, 10s},
                 after(kStart, after({"agent version", "update check", "join " + kJoin}, kRetried)),
                 {kNetTest}},
        FlowCase{"an update check that fails writes nothing",
                 kConfigured,
                 {E::ViewDidLoad, E::Restore, E::UpdateAnswersFalse},
                 after(kStart, {"agent version", "update check", "join " + kJoin}),
                 {}},
        FlowCase{"a join page that has not arrived after ten seconds is stopped and "
                 "handled as a failure",
                 kConfigured,
                 {E::ViewDidLoad, 9999ms, E::Mark, 1ms, E::Mark, 30s},
                 after(kStart, after({"--", "stop"}, after(kRetried, {"--"}))),
                 {kNetTest}},
        FlowCase{"a join page that has begun to arrive is not timed out",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, 30s},
                 kStart,
                 {}},
        FlowCase{"a restored connection's join page is timed out again",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, E::Restore, 10s},
                 after(kStart,
                       after({"agent version", "update check", "join " + kJoin, "stop"}, kRetried)),
                 {kNetTest}},
        FlowCase{"a lost web process is handled as a failed load",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, E::ProcessEnded, E::ProcessOverMemory},
                 after(after(kStart, kRetried), kRetried),
                 {"webProcessTerminated(_:) : The web content process ended.", kNetTest,
                  "webProcessTerminated(_:) : The web content process exceeded its memory limit.",
                  kNetTest}},
        FlowCase{"a blank server shows the misconfiguration page and starts no monitor; a "
                 "failed probe leaves the page there",
                 {" \n\t", "pellar/join", "tok-51"},
                 {E::ViewDidLoad, E::FailProvisional, E::Unreachable, E::Restore, E::LoadJoinPage},
                 {"page MisconfigurationPage.html", "page MisconfigurationPage.html",
                  "page MisconfigurationPage.html", "page MisconfigurationPage.html"},
                 {kCriticalFirst, kCriticalSecond,
                  "handleWebViewError(_:) : webServerName is null or empty — showing "
                  "misconfiguration page instead of retrying.",
                  "loadJoinPageURl() : webServerName is null or empty — showing "
                  "misconfiguration page."}},
        FlowCase{"a blank path is not configured either",
                 {"join.example.test", "\u2028", "tok-51"},
                 {E::ViewDidLoad},
                 {"page MisconfigurationPage.html"},
                 {kCriticalFirst, kCriticalSecond}},
        FlowCase{"an address that does not parse shows the misconfiguration page silently, "
                 "and its failure names it redacted",
                 {"join .example.test", "pellar/join", "tok-51"},
                 {E::ViewDidLoad, E::FailProvisional},
                 {"monitor delegate", "page MisconfigurationPage.html",
                  "monitor start https://join .example.test/pellar/join?pellar_token=tok-51",
                  "page MisconfigurationPage.html"},
                 {"handleWebViewError(_:) : Invalid URL Given For Running Network Monitor: "
                  "https://join .example.test/pellar/join?pellar_token=<redacted>"}},
        FlowCase{
            "without a token an address that does not parse is not checked on failure",
            {"join .example.test", "pellar/join", {}},
            {E::ViewDidLoad, E::FailProvisional},
            {"monitor delegate", "page MisconfigurationPage.html",
             "monitor start https://join .example.test/pellar/join", "page NoInternetPage.html",
             "monitor start https://join .example.test/pellar/join"},
            {"URL NetTest : https://join .example.test/pellar/join"}},
        FlowCase{"a local page the application does not ship leaves the view as it is",
                 kConfigured,
                 {E::ViewDidLoad, E::Commit, E::Unreachable, E::FailProvisional, E::Mark, 10s},
                 after(kStart, {"join " + kJoin, "monitor start " + kJoin, "--", "stop",
                                "join " + kJoin, "monitor start " + kJoin}),
                 {kNetTest, kNetTest},
                 false}));

struct TitleCase {
    const char* what;
    std::optional<PlistValue> stored;
    bool inWindow;
    Journal journal;
    // Empty means that the key must be gone afterwards, not merely unchanged.
    std::optional<PlistValue> storedAfter;
};

void PrintTo(const TitleCase& c, std::ostream* out) {
    *out << c.what;
}

class PageFlowTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(PageFlowTitle, showsTheStoredTextOrShowsAndStoresTheDefault) {
    const TitleCase& c = GetParam();
    // A blank server and no local pages keep page loads and monitor starts out of the journal,
    // which leaves the title alone.
    FlowWorld world({" ", "pellar/join", {}}, false);
    world.view.inWindow = c.inWindow;
    world.preferences().setValue("WindowTitle", c.stored, platform::Preferences::Level::User);
    {
        // Swallows the lines a blank server makes viewDidLoad() print.
        OutputCapture quiet;
        world.flow.viewDidLoad(world.listener);
    }
    EXPECT_EQ(world.journal, c.journal);
    EXPECT_EQ(world.stored("WindowTitle"), c.storedAfter);
}

// A value counts when it is text; the number 42 is treated like a missing one. The default is
// stored once a window has shown it. Without a window it is not stored, and the unusable 42 is
// removed, so the key ends up absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageFlowTitle,
    testing::Values(
        TitleCase{"a stored text is shown and kept",
                  PlistValue("Acme Support"),
                  true,
                  {"title Acme Support"},
                  PlistValue("Acme Support")},
        TitleCase{"a stored text without a window is kept",
                  PlistValue("Acme Support"),
                  false,
                  {},
                  PlistValue("Acme Support")},
        TitleCase{"no text: the default is shown and stored",
                  std::nullopt,
                  true,
                  {"title Ruvo Tessro - Pellar"},
                  PlistValue("Ruvo Tessro - Pellar")},
        TitleCase{"a number is no text",
                  PlistValue(42),
                  true,
                  {"title Ruvo Tessro - Pellar"},
                  PlistValue("Ruvo Tessro - Pellar")},
        TitleCase{"no text and no window: the key goes", PlistValue(42), false, {}, std::nullopt}));

TEST(PageFlowNavigation, handsClickedDeepLinksToTheDesktopWithTheirQueryRedacted) {
    FlowWorld world(kConfigured);
    using NavigationPolicy::NavigationType;
    std::vector<std::string> lines;
    {
        OutputCapture output;
        EXPECT_FALSE(world.flow.decidePolicyFor(
            {NavigationType::LinkActivated, true, "ruvojoin://join?key=123456789"}));
        // By script the same kind of link is cancelled without being opened or logged, as the
        // single entries below show.
        EXPECT_FALSE(world.flow.decidePolicyFor(
            {NavigationType::Other, true, "ruvojoin://join?key=987654321"}));
        lines = output.lines();
    }
    // The desktop gets the whole link, key included; the printed line does not.
    EXPECT_EQ(world.opener.opened, std::vector<std::string>{"ruvojoin://join?key=123456789"});
    EXPECT_EQ(lines, std::vector<std::string>{
                         "handleDeepLink(_:) : Handling deep link: ruvojoin://join?<redacted>"});
}

// Before the window has loaded, the store of the moment counts; from then on
// the server the window was set up with, whatever a join puts in the store.
TEST(PageFlowNavigation, judgesNavigationsByTheServerTheWindowStartedWith) {
    FlowWorld world(kConfigured);
    using NavigationPolicy::NavigationType;
    EXPECT_TRUE(world.flow.decidePolicyFor({NavigationType::Other, true, kJoin}));
    EXPECT_FALSE(world.flow.decidePolicyFor(
        {NavigationType::Other, true, "https://elsewhere.example.test/"}));

    world.flow.viewDidLoad(world.listener);
    // The store now names the other server, but the decisions below still follow the one in force
    // at viewDidLoad().
    FlowWorld::configure({"elsewhere.example.test", "pellar/join", {}});
    EXPECT_TRUE(world.flow.decidePolicyFor({NavigationType::Reload, true, kJoin}));
    EXPECT_FALSE(world.flow.decidePolicyFor(
        {NavigationType::Other, true, "https://elsewhere.example.test/"}));
}

TEST(PageFlowNavigation, letsANewWindowRequestLoadHereOnceWithoutDecidingItAgain) {
    FlowWorld world(kConfigured);
    using NavigationPolicy::NavigationType;
    const std::string other = "https://elsewhere.example.test/help";

    // Judged as a link, so the foreign address is allowed, and the flow remembers it for the load
    // that follows.
    EXPECT_TRUE(world.flow.decideNewWindowFor({NavigationType::LinkActivated, true, other}));
    // That load comes back as main-frame script, which would be cancelled for a foreign host; the
    // remembered address lets it pass and is used up.
    EXPECT_TRUE(world.flow.decidePolicyFor({NavigationType::Other, true, other}))
        << "the load the request became";
    EXPECT_FALSE(world.flow.decidePolicyFor({NavigationType::Other, true, other})) << "only once";

    EXPECT_TRUE(world.flow.decideNewWindowFor({NavigationType::LinkActivated, true, other}));
    // The allowance made just above is for the one address and does not cover another on the same
    // host.
    EXPECT_FALSE(world.flow.decidePolicyFor(
        {NavigationType::Other, true, "https://elsewhere.example.test/other"}))
        << "another address is decided as it is";

    // Without an address there is nothing to load here, although the policy allows such a link as
    // an ordinary navigation.
    EXPECT_FALSE(world.flow.decideNewWindowFor({NavigationType::LinkActivated, true, {}}));
    {
        OutputCapture quiet;
        EXPECT_FALSE(world.flow.decideNewWindowFor(
            {NavigationType::LinkActivated, true, "ruvojoin://join?key=123456789"}));
    }
    EXPECT_EQ(world.opener.opened, std::vector<std::string>{"ruvojoin://join?key=123456789"});
}

// The technical line is for the IT department: when, the address, what
// failed; like every line the application writes, without the token, even
// where the engine's own words carry it.
TEST(PageFlowConnectionProblem, tellsThePageWhyWithTheDetailsAndNoToken) {
    FlowWorld world(kConfigured);
    // The extra 250 ms tells the two time fields apart: failedAt counts milliseconds and ends in
    // 003250, while the details stop at whole seconds.
    world.now = std::chrono::system_clock::from_time_t(1735812003) + 250ms;
    OutputCapture quiet;
    world.flow.viewDidLoad(world.listener);
    world.flow.didFailProvisionalNavigation(
        {ConnectionFailure::UntrustedCertificate,
         "Unacceptable TLS certificate for " + kJoin + "\nissuer: \"Inspecting Proxy CA\""});
    // The reason waits until the no-internet page has loaded; this finish brings the first script.
    world.flow.didFinishNavigation(world.view.loading);
    // Changed between the two replies, so proxySettings must be read anew for each.
    world.proxySettingsPane.available = false;
    // A byte that is not valid UTF-8; the JSON has to carry the replacement character in its
    // place.
    world.flow.didFailedToConnect({ConnectionFailure::Other, "\xff"});

    ASSERT_EQ(world.view.scripts.size(), 2u);
    // Searches the raw script rather than one field, so a token in another field would be found
    // too.
    for (const std::string& script : world.view.scripts) {
        EXPECT_EQ(script.find("tok-51"), std::string::npos) << script;
    }
    const auto argument = [](const std::string& script) {
        const auto start = script.find('(');
        // Unlike the fake view, this parses with exceptions on, so malformed JSON fails the test.
        return nlohmann::json::parse(script.substr(start + 1, script.rfind(')') - start - 1));
    };
    // Both copies of the address are redacted, the one the flow adds and the one inside the
    // message. The doubled backslash in the expected text means a backslash followed by an n: the
    // line break is escaped, so the details stay on one line.
    EXPECT_EQ(argument(world.view.scripts[0]),
              (nlohmann::json{
                  {"reason", "untrusted-certificate"},
                  {"details", "2025-01-02 10:00:03 UTC, " + kRedactedJoin +
                                  ", untrusted-certificate: Unacceptable TLS certificate for " +
                                  kRedactedJoin + "\\nissuer: \"Inspecting Proxy CA\""},
                  {"failedAt", 1735812003250},
                  {"proxySettings", true},
              }));
    const auto second = argument(world.view.scripts[1]);
    EXPECT_EQ(second["details"], "2025-01-02 10:00:03 UTC, " + kRedactedJoin + ", other: \uFFFD");
    EXPECT_EQ(second["proxySettings"], false);
}

TEST(PageFlowBridge, trustsTheJoinPagesItLoadsAndTheLocalPagesItShows) {
    FlowWorld world(kConfigured);
    EXPECT_FALSE(world.bridge.isTrustedSender(kJoin));
    // isTrustedSender() turns true for the join page through this call, not through the deployment
    // in the store alone.
    world.flow.viewDidLoad(world.listener);
    EXPECT_TRUE(world.bridge.isTrustedSender(kJoin));
    const auto noInternet = world.bridge.localPages().file(LocalPage::NoInternet);
    ASSERT_TRUE(noInternet);
    // True although this flow has not shown the page yet.
    EXPECT_TRUE(world.bridge.isTrustedSender("file://" + noInternet->string()));
}

}  // namespace
