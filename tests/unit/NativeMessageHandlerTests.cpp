/*
 * Drives the bridge between the embedded web page and the native application. Messages go in by
 * name, body and sender; the tests look at the reply scripts, window titles, log lines,
 * preferences, requests and files that result. BridgeWorld gives each case its own home and
 * recording services, and its post() sends one message and waits for what it sets off. Reply
 * scripts are also run in a JavaScript engine to see what the page would receive. SessionDetails
 * is shared by the whole process, so tests that rely on earlier values in it set them first.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <jsc/jsc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DataCentres.h"
#include "FakeCredentialStore.h"
#include "Files.h"
#include "GLibHolders.h"
#include "HttpClient.h"
#include "Log.h"
#include "MainContext.h"
#include "NativeMessageHandler.h"
#include "NetworkMonitor.h"
#include "OutputCapture.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "ProxySettingsFile.h"
#include "ProxySettingsPane.h"
#include "RecordingUrlOpener.h"
#include "RuvoAppUpgrader.h"
#include "ScriptedHttpClient.h"
#include "SessionDetails.h"
#include "TempFolder.h"
#include "TestServices.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::PlistValue;
using platform::Preferences;

// Starts the bridge's log lines in the expectations below. The line about join details that do not
// decode carries it twice.
const std::string kRoutine = "handleMessageFromWebView(message:) : ";
// Serves as the default sender and also as the address the monitor probes, so a request for
// exactly this URL can be counted as a probe and kept apart from the others.
const std::string kJoinPage = "https://join.example.test/pellar/join?pellar_token=deployment";

class RecordingProxyPane final : public platform::ProxySettingsPane {
public:
    // Tests switch this off to play a desktop that has no settings program.
    bool isAvailable() const override { return available; }
    bool open() override {
        // Counts the attempt even when the pane is unavailable, so a test can tell a refused
        // attempt from one that was never made.
        ++opened;
        return available;
    }
    int opened = 0;
    bool available = true;
};

class RecordingDelegate final : public NativeMessageHandlerDelegate {
public:
    void executeJavaScript(const std::string& script) override { scripts.push_back(script); }
    void updateWindowTitle(const std::string& title) override { titles.push_back(title); }
    std::vector<std::string> scripts;
    std::vector<std::string> titles;
};

// Everything a bridge reaches, in a temporary home: its own preference
// layers, an in-memory credential store, recording stand-ins for the HTTP
// client, the desktop's URL opener and proxy settings and the window, and
// a network monitor of its own, whose probes the HTTP client records.
class BridgeWorld {
    // First, so the home and the services exist before the bridge and what it
    // is made with.
    TempFolder temp_;
    ScopedHome home_{temp_ / "home"};
    // Kept as a member so that stored() can build a second Preferences over the same files. The
    // files lie below temp_ and vanish with it.
    platform::PreferenceLayers layers_{temp_ / "managed" / "managed.plist",
                                       {},
                                       temp_ / "config" / "user.plist",
                                       temp_ / "config" / "system.plist"};
    // Filled by a lambda that is called at once, since the services are set one by one. It reads
    // layers_, which is declared above and therefore already exists.
    TestServices own_ = [this] {
        TestServices own;
        own.http = std::make_unique<ScriptedHttpClient>(platform::HttpResponse{});
        own.preferences = Preferences::create(layers_);
        own.credentials = std::make_unique<FakeCredentialStore>();
        own.urlOpener = std::make_unique<RecordingUrlOpener>();
        own.proxyPane = std::make_unique<RecordingProxyPane>();
        return own;
    }();

public:
    BridgeWorld() {
        bridge.setNativeMessageHandlerDelegate(delegate);
        // The address that post() uses as its sender unless told otherwise; without this call such
        // messages would be dropped.
        bridge.trustJoinPageAddress(kJoinPage);
        bridge.setLocalPagesFolder(resourcesFolder());
    }
    // The monitor is stopped first, so it adds no new probes to the requests that are then waited
    // for. Both steps happen while the services, the monitor and the bridge still exist, because
    // members are destroyed only after this body.
    ~BridgeWorld() {
        monitor.stopNetworkMonitoring();
        http->waitForPendingRequests();
    }
    // The raw pointers below lead into own_, so a copy would go on using the services of the world
    // it was copied from.
    BridgeWorld(const BridgeWorld&) = delete;
    BridgeWorld& operator=(const BridgeWorld&) = delete;

    fs::path resourcesFolder() const {
        return temp_ / "Ruvo Tessro Pellar.app" / "Contents" / "Resources";
    }
    fs::path userPreferencesFile() const { return layers_.user; }

    // Starts the monitor probing the join page every few milliseconds and
    // waits for its first probe.
    void startMonitoring() {
        monitor.setReachabilityInterval(10ms);
        monitor.startMonitoringReachability(kJoinPage);
        // An ASSERT in a helper leaves only the helper: on a timeout the failure is recorded and
        // the calling test goes on.
        ASSERT_TRUE(platform::runMainContextUntil([this] { return probes() > 0; }, 2s));
    }
    // The probes the monitor sends while the main context runs for `period`.
    std::size_t probesWithin(std::chrono::milliseconds period) {
        // Taking the difference leaves out the probes sent earlier. The constantly false condition
        // makes the context run for the full period, so a result of 0 means that none was sent in
        // all that time.
        const std::size_t before = probes();
        platform::runMainContextUntil([] { return false; }, period);
        return probes() - before;
    }
    std::size_t probes() {
        const auto requests = http->requests();
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(), [](const auto& r) { return r.url == kJoinPage; }));
    }
    // The requests other than the monitor's probes.
    std::vector<platform::HttpRequest> serviceRequests() {
        auto requests = http->requests();
        std::erase_if(requests, [](const auto& r) { return r.url == kJoinPage; });
        return requests;
    }

    // Posts one message and returns the plain lines the bridge wrote, those
    // of the update check's answer included.
    std::vector<std::string> post(const std::string& name, const json& body,
                                  const std::string& sender = kJoinPage) {
        // The capture has to start before the message is handled and be read after the wait,
        // because the flows may write further lines once the answer to the update check arrives.
        OutputCapture output;
        bridge.handleMessageFromWebView(BridgeMessage{name, body, sender});
        http->waitForPendingRequests();
        return output.lines();
    }

    // What a later run of the application reads: the user's file on disk.
    std::optional<PlistValue> stored(const std::string& key) const {
        // A new Preferences object reads the files again, so a value that the bridge set but did
        // not write to disk does not show up here.
        return Preferences::create(layers_)->objectForKey(key);
    }
    // Written to disk at once, so a message that synchronizes later does not seem to have made
    // this change itself when the file is compared before and after.
    void store(const std::string& key, PlistValue value) {
        preferences().setValue(key, std::move(value), Preferences::Level::User);
        preferences().synchronize(Preferences::Level::User);
    }
    // The password goes to the credential store and the other four values to the preferences,
    // which is where the bridge itself puts them when the page sends proxy details.
    void storeProxySettings() {
        store("host", "proxy.example.test");
        store("port", PlistValue(std::int64_t{3128}));
        store("authRequired", true);
        store("userName", "proxy-user");
        credentials->store("password", "proxy-secret");
    }
    Preferences& preferences() { return *own_.preferences; }
    platform::Services services() const { return own_.services(); }

    // The bridge does not keep the delegate alive: dropping this pointer ends it, as the test
    // about the closed window relies on.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    // These four pointers give the tests the recording types behind the general interfaces. own_
    // keeps the ownership, and since members are initialised in the order of declaration, the
    // services exist by now.
    ScriptedHttpClient* http = static_cast<ScriptedHttpClient*>(own_.http.get());
    FakeCredentialStore* credentials = static_cast<FakeCredentialStore*>(own_.credentials.get());
    RecordingUrlOpener* opener = static_cast<RecordingUrlOpener*>(own_.urlOpener.get());
    RecordingProxyPane* pane = static_cast<RecordingProxyPane*>(own_.proxyPane.get());
    // The order counts: the bridge is built with the monitor and the service, so both come before
    // it and are destroyed after it.
    NetworkMonitor monitor{own_.services()};
    ApiHandler service{own_.services()};
    NativeMessageHandler bridge{own_.services(), monitor, service};
};

// What a reply script does in the page: the page functions it calls, with
// their arguments, recorded by a `window` that answers every property with a
// recording function.
struct PageRun {
    // Set when the script threw. calls then stays empty, even if the script had called something
    // before the exception.
    std::optional<std::string> exception;
    std::vector<std::pair<std::string, json>> calls;
};

// Each script gets a new JavaScriptCore context, so no call or variable from an earlier reply is
// left. The recorded calls live inside the engine and are brought out as JSON text.
PageRun runInPage(const std::string& script) {
    platform::GObjectHolder<JSCContext> context(jsc_context_new());
    const auto evaluate = [&](const std::string& code) {
        return platform::GObjectHolder<JSCValue>(
            jsc_context_evaluate(context.get(), code.data(), static_cast<gssize>(code.size())));
    };
    // The get trap answers for whatever property the script asks for, so no list of page functions
    // is needed: window.receiveSystemOs("mac") is recorded as ["window.receiveSystemOs", ["mac"]].
    // slice turns the arguments object into a real array; JSON.stringify would otherwise write it
    // as an object with index keys.
    evaluate(
        "var calls = [];"
        "var window = new Proxy({}, {get: function(target, name) {"
        "  return function() {"
        "    calls.push(['window.' + String(name), Array.prototype.slice.call(arguments)]);"
        "  };"
        "}});");
    PageRun run;
    evaluate(script);
    // A script that does not even parse, for instance because of a stray quote, is reported here
    // too, not only one that throws while running.
    if (JSCException* exception = jsc_context_get_exception(context.get())) {
        run.exception = jsc_exception_get_message(exception);
        return run;
    }
    const auto recorded = evaluate("JSON.stringify(calls)");
    // The engine returns a newly allocated string, which the holder frees.
    platform::GTextHolder text(jsc_value_to_string(recorded.get()));
    for (const auto& call : json::parse(text.get())) {
        run.calls.emplace_back(call[0].get<std::string>(), call[1]);
    }
    return run;
}

// The one page function a reply calls and its arguments.
std::pair<std::string, json> onlyCall(const std::string& script) {
    const PageRun run = runInPage(script);
    EXPECT_FALSE(run.exception) << script << "\n" << run.exception.value_or("");
    EXPECT_EQ(run.calls.size(), 1u) << script;
    // An EXPECT does not end the function, so an empty list has to be caught here: front() on an
    // empty vector is undefined.
    return run.calls.empty() ? std::pair<std::string, json>() : run.calls.front();
}

using Stored = std::vector<std::pair<std::string, std::optional<PlistValue>>>;

// One message with everything it should cause. Empty lists are checked too: no replies means that
// no script was sent, no logLines that nothing was logged. arrange and verify may be null. In
// stored, a key paired with nullopt must be missing on disk.
struct MessageCase {
    const char* behaviour;
    std::string name;
    json body;
    std::function<void(BridgeWorld&)> arrange;
    std::vector<std::string> replies;
    std::vector<std::string> logLines;
    std::vector<std::string> titles;
    // Preference values on disk afterwards; with none, the file is unchanged.
    Stored stored;
    std::function<void(BridgeWorld&)> verify;
};

// Three forms of the data centre have to be told apart: left out, an explicit JSON null, and text.
// That is why the parameter is an optional around a json value, which can itself be null.
std::string joinText(std::int64_t key, std::optional<json> dc = std::nullopt) {
    json message = {{"sessionKey", key}, {"email", "customer@example.test"}};
    if (dc) {
        message["dc"] = *dc;
    }
    return message.dump();
}

const json kNull = nullptr;

// Each row runs in a world of its own, but SessionDetails outlives them. The first row therefore
// plants a stale digest to show that an empty stored one replaces it.
std::vector<MessageCase> messageCases() {
    return {
        {"a fresh digest reads as empty text",
         "getRRSessionDigest",
         kNull,
         [](BridgeWorld&) { SessionDetails::getInstance().setSessionDigest("stale"); },
         {R"(window.receiveRRSessionDigest("");)"},
         {},
         {},
         {},
         [](BridgeWorld&) { EXPECT_EQ(SessionDetails::getInstance().sessionDigest(), ""); }},
        {"the stored digest goes to the session store and the page",
         "getRRSessionDigest",
         kNull,
         [](BridgeWorld& w) { w.store("RRSessionDigest", R"(a"b\c)"); },
         {R"(window.receiveRRSessionDigest("a\"b\\c");)"},
         {},
         {},
         {},
         [](BridgeWorld&) {
             // The session store holds the raw text of five characters, while the script carries
             // it escaped, as the seven characters a\"b\\c between its quotes.
             EXPECT_EQ(SessionDetails::getInstance().sessionDigest(), R"(a"b\c)");
         }},
        {"bytes that are not UTF-8 reach the page as replacement characters",
         "getRRSessionDigest",
         kNull,
         [](BridgeWorld& w) {
             // The bytes FF and C0 cannot occur in valid UTF-8. Each becomes one U+FFFD, in bytes
             // EF BF BD, so two of them are expected. The literals are split before the b because
             // a hex escape would swallow it as a further digit.
             w.store("RRSessionDigest",
                     "a\xFF\xC0"
                     "b");
         },
         {"window.receiveRRSessionDigest(\"a\xEF\xBF\xBD\xEF\xBF\xBD"
          "b\");"},
         {},
         {},
         {},
         nullptr},
        {"fresh customer details are null with the default language",
         "getCustomerDetails",
         kNull,
         nullptr,
         {R"(window.receiveCustomerDetails({"company":null,"email":null,"language":"en","name":null});)"},
         {},
         {},
         {},
         nullptr},
        {"an empty stored language reads as en",
         "getCustomerDetails",
         kNull,
         [](BridgeWorld& w) {
             w.store("name", "Ann");
             w.store("company", "Co");
             w.store("email", "ann@example.test");
             w.store("language", "");
         },
         {R"(window.receiveCustomerDetails({"company":"Co","email":"ann@example.test","language":"en","name":"Ann"});)"},
         {},
         {},
         {},
         nullptr},
        {"a stored language stays",
         "getCustomerDetails",
         kNull,
         [](BridgeWorld& w) { w.store("language", "de"); },
         {R"(window.receiveCustomerDetails({"company":null,"email":null,"language":"de","name":null});)"},
         {},
         {},
         {},
         nullptr},
        {"a digest is stored",
         "sendRRSessionDigestToNative",
         "digest-1",
         nullptr,
         {},
         {},
         {},
         {{"RRSessionDigest", PlistValue("digest-1")}},
         nullptr},
        {"a digest that is not text is ignored",
         "sendRRSessionDigestToNative",
         42,
         nullptr,
         {},
         {},
         {},
         {},
         nullptr},
        {"customer details are stored",
         "sendCustomerDetailsToNative",
         R"({"name":"Ann","company":"Co","email":"ann@example.test","language":"fr","extra":1})",
         nullptr,
         {},
         {},
         {},
         {{"name", PlistValue("Ann")},
          {"company", PlistValue("Co")},
          {"email", PlistValue("ann@example.test")},
          {"language", PlistValue("fr")}},
         nullptr},
        {"customer details without a language are refused",
         "sendCustomerDetailsToNative",
         R"({"name":"Ann","company":"Co","email":"ann@example.test"})",
         nullptr,
         {},
         {kRoutine + "Customer Details Not Initialized."},
         {},
         {},
         nullptr},
        {"customer details as an object instead of text are ignored silently",
         "sendCustomerDetailsToNative",
         json{{"name", "Ann"}, {"company", "Co"}, {"email", "e"}, {"language", "fr"}},
         nullptr,
         {},
         {},
         {},
         {},
         nullptr},
        {"a request key of eight characters is refused",
         "sendRRSessionKeyToNative",
         "12345678",
         nullptr,
         {},
         {kRoutine + "Invalid Session Key from Raise a Request Page"},
         {},
         {},
         nullptr},
        {"join details that do not decode start nothing",
         "sendJoinDetailsToNative",
         "{not json",
         nullptr,
         {},
         {kRoutine + kRoutine + "Error Unable to decode the join details"},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_TRUE(w.http->requests().empty()); }},
        {"join details as an object instead of text are ignored silently",
         "sendJoinDetailsToNative",
         json::parse(joinText(123456789)),
         nullptr,
         {},
         {},
         {},
         {},
         nullptr},
        {"a report-abuse address opens in the default browser",
         "sendJoinReportAbuseLinkToNative",
         "https://example.org/report?case=1",
         nullptr,
         {},
         {"handleMessageFromWebView(message:) Opened Report Abuse Page in the Default browser"},
         {},
         {},
         [](BridgeWorld& w) {
             // The address reaches the opener unchanged, query included. The log line of this row
             // depends on the opener accepting it; the next row makes the opener refuse and
             // expects no line.
             EXPECT_EQ(w.opener->opened,
                       std::vector<std::string>{"https://example.org/report?case=1"});
         }},
        {"an address the desktop cannot open logs nothing",
         "sendJoinReportAbuseLinkToNative",
         "http://example.org/report",
         [](BridgeWorld& w) { w.opener->accepts = false; },
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_EQ(w.opener->opened.size(), 1u); }},
        {"report-abuse text that is not an address opens nothing",
         "sendJoinReportAbuseLinkToNative",
         "report abuse here",
         nullptr,
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_TRUE(w.opener->opened.empty()); }},
        {"a report-abuse address that is not a web address opens nothing",
         "sendJoinReportAbuseLinkToNative",
         "file:///etc/passwd",
         nullptr,
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_TRUE(w.opener->opened.empty()); }},
        {"a script address opens nothing",
         "sendJoinReportAbuseLinkToNative",
         "javascript:alert(1)",
         nullptr,
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_TRUE(w.opener->opened.empty()); }},
        {"a deep link offered as report-abuse address opens nothing",
         "sendJoinReportAbuseLinkToNative",
         "ruvojoin://join?key=1",
         nullptr,
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_TRUE(w.opener->opened.empty()); }},
        {"the loaded page stops the connectivity monitoring",
         "pellarLoaded",
         kNull,
         [](BridgeWorld& w) { w.startMonitoring(); },
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_EQ(w.probesWithin(100ms), 0u); }},
        {"clearing the digest leaves empty text",
         "clearRRSessionDigest",
         kNull,
         [](BridgeWorld& w) { w.store("RRSessionDigest", "digest"); },
         {},
         {},
         {},
         {{"RRSessionDigest", PlistValue("")}},
         nullptr},
        {"a title is stored and shown",
         "sendPellarTitleToNative",
         "Support für Ünïcode",
         nullptr,
         {},
         {},
         {"Support für Ünïcode"},
         {{"WindowTitle", PlistValue("Support für Ünïcode")}},
         nullptr},
        {"no title and none stored shows the default and stores nothing",
         "sendPellarTitleToNative",
         kNull,
         nullptr,
         {},
         {},
         {"Ruvo Tessro - Pellar"},
         {{"WindowTitle", std::nullopt}},
         nullptr},
        {"no title shows the stored one",
         "sendPellarTitleToNative",
         kNull,
         [](BridgeWorld& w) { w.store("WindowTitle", "Stored title"); },
         {},
         {},
         {"Stored title"},
         {{"WindowTitle", PlistValue("Stored title")}},
         nullptr},
        {"a stored title that is not text counts as none",
         "sendPellarTitleToNative",
         true,
         [](BridgeWorld& w) { w.store("WindowTitle", PlistValue(std::int64_t{5})); },
         {},
         {},
         {"Ruvo Tessro - Pellar"},
         {{"WindowTitle", PlistValue(std::int64_t{5})}},
         nullptr},
        {"clearing the deployment token leaves the session's token",
         "clearPellarDigest",
         kNull,
         [](BridgeWorld& w) {
             w.store("PellarToken", "deployment");
             // Both copies start with the same text, so the check afterwards shows that only the
             // stored one was emptied.
             SessionDetails::getInstance().setPellarToken("deployment");
         },
         {},
         {},
         {},
         {{"PellarToken", PlistValue("")}},
         [](BridgeWorld&) {
             EXPECT_EQ(SessionDetails::getInstance().pellarToken(), "deployment");
         }},
        {"fresh proxy settings are five nulls",
         "getProxyDetails",
         kNull,
         nullptr,
         {R"(window.receiveProxyDetails({"authRequired":null,"host":null,"password":null,"port":null,"userName":null});)"},
         {},
         {},
         {},
         nullptr},
        {"stored proxy settings keep their types",
         "getProxyDetails",
         kNull,
         [](BridgeWorld& w) { w.storeProxySettings(); },
         {R"(window.receiveProxyDetails({"authRequired":true,"host":"proxy.example.test","password":"proxy-secret","port":3128,"userName":"proxy-user"});)"},
         {},
         {},
         {},
         nullptr},
        {"proxy settings without a JSON form reply with no argument",
         "getProxyDetails",
         kNull,
         [](BridgeWorld& w) {
             // Property list data has no counterpart in JSON, so the one value makes the
             // conversion of the whole dictionary fail. The page function is called all the same,
             // just without an argument.
             w.store("host", platform::PlistData{{1, 2}});
         },
         {"window.receiveProxyDetails();"},
         {kRoutine + "Unable to convert dictionary to JSON: Invalid type in JSON write (data)"},
         {},
         {},
         nullptr},
        {"proxy settings are stored, the password in the credential store",
         "sendProxyDetailsToNative",
         R"({"host":"proxy.example.test","port":8080,"authRequired":false,"userName":"","password":"pw"})",
         nullptr,
         {},
         {},
         {},
         {{"host", PlistValue("proxy.example.test")},
          {"port", PlistValue(std::int64_t{8080})},
          {"authRequired", PlistValue(false)},
          {"userName", PlistValue("")},
          {"password", std::nullopt}},
         [](BridgeWorld& w) { EXPECT_EQ(w.credentials->secret("password"), "pw"); }},
        {"proxy settings with a port as text are refused silently",
         "sendProxyDetailsToNative",
         R"({"host":"proxy.example.test","port":"8080","authRequired":false,"userName":"","password":"pw"})",
         nullptr,
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_EQ(w.credentials->secret("password"), std::nullopt); }},
        {"no active key on a fresh installation",
         "getActiveSessionKey",
         kNull,
         nullptr,
         {},
         {kRoutine + "No Session id is active."},
         {},
         {},
         nullptr},
        {"a stored integer key reads as its digits",
         "getActiveSessionKey",
         kNull,
         [](BridgeWorld& w) { w.store("activeSessionKey", PlistValue(std::int64_t{123456789})); },
         {R"(window.receiveActiveSessionKey("123456789");)"},
         {},
         {},
         {},
         nullptr},
        {"a cleared key replies with empty text",
         "getActiveSessionKey",
         kNull,
         [](BridgeWorld& w) { w.store("activeSessionKey", ""); },
         {R"(window.receiveActiveSessionKey("");)"},
         {},
         {},
         {},
         nullptr},
        {"clearing the active key leaves empty text",
         "clearActiveSessionKey",
         kNull,
         [](BridgeWorld& w) { w.store("activeSessionKey", PlistValue(std::int64_t{123456789})); },
         {},
         {},
         {},
         {{"activeSessionKey", PlistValue("")}},
         nullptr},
        {"the desktop's proxy settings open",
         "openProxy",
         kNull,
         nullptr,
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_EQ(w.pane->opened, 1); }},
        {"a desktop without proxy settings logs nothing",
         "openProxy",
         kNull,
         [](BridgeWorld& w) { w.pane->available = false; },
         {},
         {},
         {},
         {},
         [](BridgeWorld& w) { EXPECT_EQ(w.pane->opened, 1); }},
        {"the system is reported as the page expects it",
         "getSystemOs",
         kNull,
         nullptr,
         {R"(window.receiveSystemOs("mac");)"},
         {},
         {},
         {},
         nullptr},
        {"the page's console text is logged",
         "consoleHandler",
         "loaded in 12 ms",
         nullptr,
         {},
         {kRoutine + "Console Message from WebView: loaded in 12 ms"},
         {},
         {},
         nullptr},
        {"console output that is not text is ignored",
         "consoleHandler",
         json::array({1, 2}),
         nullptr,
         {},
         {},
         {},
         {},
         nullptr},
        {"names compare case-sensitively", "GetSystemOs", kNull, nullptr, {}, {}, {}, {}, nullptr},
        {"an unknown name is ignored",
         "sendSecretsToNative",
         "x",
         nullptr,
         {},
         {},
         {},
         {},
         nullptr},
    };
}

TEST(NativeMessageHandler, handlesEachMessageAsTheTableSays) {
    for (const MessageCase& row : messageCases()) {
        // The rows share one test, so the trace is what tells which of them a failure belongs to.
        SCOPED_TRACE(row.behaviour);
        BridgeWorld world;
        if (row.arrange) {
            row.arrange(world);
        }
        // Read after arrange, so values the row stored itself are not taken for a change made by
        // the message.
        const std::string before = readWholeFile(world.userPreferencesFile());

        const auto lines = world.post(row.name, row.body);

        EXPECT_EQ(world.delegate->scripts, row.replies);
        EXPECT_EQ(lines, row.logLines);
        EXPECT_EQ(world.delegate->titles, row.titles);
        // Comparing the whole file also catches a value that was stored under a key nobody
        // expected.
        if (row.stored.empty()) {
            EXPECT_EQ(readWholeFile(world.userPreferencesFile()), before);
        }
        for (const auto& [key, value] : row.stored) {
            EXPECT_EQ(world.stored(key), value) << key;
        }
        // Equal text would not reveal a script that the expectation spells with the same mistake,
        // so each reply is also run and must make exactly one call.
        for (const std::string& script : world.delegate->scripts) {
            const PageRun run = runInPage(script);
            EXPECT_FALSE(run.exception) << script;
            EXPECT_EQ(run.calls.size(), 1u) << script;
        }
        if (row.verify) {
            row.verify(world);
        }
    }
}

// Texts that a careless reply would break or change on the way into the page.
const std::vector<std::string> kAwkwardTexts = {
    R"(say "hi")",
    R"(back\slash \\ and \u0041 and \n)",
    "line\nfeed\rreturn\r\nboth",
    "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
    "Grüße aus Zürich, 東京, 🎉",
    "tab\tbell\x07nul\x01 next\xC2\x85line",
    "</script><script>alert(1)</script>",
    "'single' `back` ${notATemplate}",
    "",
};

// Each text goes in through the page's own messages and comes back through its replies, which
// covers decoding on the way in and quoting on the way out. U+2028 and U+2029, written as E2 80 A8
// and E2 80 A9, are among them because JSON allows them raw in strings while older JavaScript
// treats them as line ends.
TEST(NativeMessageHandler, repliesHandThePageExactlyWhatWasStored) {
    for (const std::string& text : kAwkwardTexts) {
        // dump() writes control characters and line feeds as escapes, so the trace stays on one
        // line.
        SCOPED_TRACE(json(text).dump());
        BridgeWorld world;

        world.post("sendRRSessionDigestToNative", text);
        world.post("getRRSessionDigest", kNull);
        // The letters in front make the fields differ, so a mix-up would show. They also keep the
        // language from being empty for the last text, as an empty language would come back as
        // "en".
        const json customer = {{"name", text},
                               {"company", "c" + text},
                               {"email", "e" + text},
                               {"language", "l" + text}};
        world.post("sendCustomerDetailsToNative", customer.dump());
        world.post("getCustomerDetails", kNull);
        const json proxy = {{"host", "h" + text},
                            {"port", 3128},
                            {"authRequired", true},
                            {"userName", text},
                            {"password", "p" + text}};
        world.post("sendProxyDetailsToNative", proxy.dump());
        world.post("getProxyDetails", kNull);
        // Stored directly, because the join flow keeps its key as a whole number and could not
        // carry these texts.
        world.store("activeSessionKey", text);
        world.post("getActiveSessionKey", kNull);

        const auto& scripts = world.delegate->scripts;
        // The four requests for data each give one reply, the three messages that send data give
        // none. An ASSERT is needed, as the indexing below would otherwise run past the end.
        ASSERT_EQ(scripts.size(), 4u);
        EXPECT_EQ(onlyCall(scripts[0]), std::make_pair(std::string("window.receiveRRSessionDigest"),
                                                       json::array({text})));
        EXPECT_EQ(SessionDetails::getInstance().sessionDigest(), text);
        EXPECT_EQ(onlyCall(scripts[1]), std::make_pair(std::string("window.receiveCustomerDetails"),
                                                       json::array({customer})));
        EXPECT_EQ(onlyCall(scripts[2]),
                  std::make_pair(std::string("window.receiveProxyDetails"), json::array({proxy})));
        EXPECT_EQ(
            onlyCall(scripts[3]),
            std::make_pair(std::string("window.receiveActiveSessionKey"), json::array({text})));
    }
}

// A join flow or request flow that went all the way: the agent's proxy file,
// the session store, the update check and, after its answer, the agent
// updater, whose first step writes the join details.
struct FlowOutcome {
    bool proxyFileWritten;
    int updateChecks;
    // Stays empty when the agent updater was not started.
    std::string joinDetails;
};

// What the agent will find once the update check answers: everything a flow
// hands over must be in place when the check is sent.
struct StateAtCheck {
    bool proxyFileWritten = false;
    std::optional<std::string> sessionKey;
    std::optional<std::string> name;
    std::optional<std::string> dcName;
    std::optional<std::string> webServerName;
};

std::shared_ptr<const StateAtCheck> watchUpdateCheck(BridgeWorld& world) {
    // Shared between the hook and the test, so it exists for as long as either of them needs it.
    auto state = std::make_shared<StateAtCheck>();
    // Runs when the client sends a request and overwrites the state each time, so it describes the
    // last request sent. Values that a flow set only afterwards would look right at the end of the
    // test but be missing here.
    world.http->onSend = [state] {
        const auto& session = SessionDetails::getInstance();
        *state = {fs::exists(connectionSettingsPath()), session.sessionKey(), session.name(),
                  session.dcName(), session.webServerName()};
    };
    return state;
}

FlowOutcome outcomeOf(BridgeWorld& world) {
    int checks = 0;
    for (const auto& request : world.http->requests()) {
        // Looks for the path anywhere in the address, so the server and the query do not matter.
        checks += request.url.find("/api/v2/agent/check_update") != std::string::npos ? 1 : 0;
    }
    return {fs::exists(connectionSettingsPath()), checks,
            readWholeFile(RuvoAppUpgrader::joinDetailsPath())};
}

// Prepares a state in which a join or a request can go all the way. The session values are marked
// "earlier", so a flow that left them alone can be told from one that replaced them.
void arrangeFlow(BridgeWorld& world) {
    // Start-up makes the agent's folder before any page can ask for a join.
    fs::create_directories(RuvoAppUpgrader::agentSupportFolder());
    world.storeProxySettings();
    // Saying that no update is needed lets the flow move on to the agent updater, whose join
    // details the tests then read.
    world.http->setAnswer(
        ScriptedHttpClient::answer(200, R"({"representation":{"AGENT":{"update_needed":false}}})"));
    auto& session = SessionDetails::getInstance();
    session.setSessionKey("earlier-key");
    session.setName("earlier-name");
    session.setDcName("earlier-dc");
    session.setWebServerName("earlier.example.test");
    // These play the values known from launch. The join flow takes them over when its message
    // names no data centre, and they differ from the "earlier" ones so that the source is clear.
    session.setPlistDcName("com");
    session.setPlistWebServerName("launch.example.test");
}

// The session's data centre and server are given for refused rows as well, where they must still
// be the earlier ones. The active key is listed apart from started, since a key of the wrong
// length is stored even though no join follows.
struct JoinCase {
    const char* behaviour;
    std::string body;
    bool started;
    std::optional<PlistValue> activeSessionKey;
    std::vector<std::string> logLines;
    std::optional<std::string> dcName;
    std::optional<std::string> webServerName;
};

// The log shows the mask where the session key would stand. The expectation takes it from the
// library's constant, so the two cannot drift apart.
std::string detailsLine() {
    return kRoutine +
           "Details Shared for Joining a session - email: customer@example.test, sessionid: " +
           std::string(platform::kRedactionMask);
}

// The key is measured as text: 8 characters are refused, 9 and 10 accepted, 11 refused. -12345678
// passes because the sign makes it nine. Storing the key and logging the details come before this
// check, so a refused key leaves both traces, while one that does not decode leaves neither.
TEST(NativeMessageHandler, joinFlowChecksTheKeyAndResolvesTheDataCentre) {
    const std::string invalid = kRoutine + "Invalid Session Key from Join Page";
    // If the code were unknown, "?" would make the eu row fail instead of letting two absent
    // values pass as equal.
    const std::string euServer = DataCentres::hostForCode("eu").value_or("?");
    // A missing and a null data centre both bring back the launch values. Empty text is different:
    // it counts as a code and is looked up, so the session's data centre becomes "" and not "com".
    const std::vector<JoinCase> cases = {
        {"eight digits are stored but refused",
         joinText(12345678),
         false,
         PlistValue(std::int64_t{12345678}),
         {detailsLine(), invalid},
         "earlier-dc",
         "earlier.example.test"},
        {"nine digits join",
         joinText(123456789),
         true,
         PlistValue(std::int64_t{123456789}),
         {detailsLine()},
         "com",
         "launch.example.test"},
        {"ten digits join",
         joinText(1234567890),
         true,
         PlistValue(std::int64_t{1234567890}),
         {detailsLine()},
         "com",
         "launch.example.test"},
        {"eleven digits are refused",
         joinText(12345678901),
         false,
         PlistValue(std::int64_t{12345678901}),
         {detailsLine(), invalid},
         "earlier-dc",
         "earlier.example.test"},
        {"a minus sign counts towards the length",
         joinText(-12345678),
         true,
         PlistValue(std::int64_t{-12345678}),
         {detailsLine()},
         "com",
         "launch.example.test"},
        {"a key sent as text does not decode",
         R"({"sessionKey":"123456789","email":"customer@example.test"})",
         false,
         std::nullopt,
         {kRoutine + kRoutine + "Error Unable to decode the join details"},
         "earlier-dc",
         "earlier.example.test"},
        {"a null data centre restores the launch values",
         joinText(123456789, kNull),
         true,
         PlistValue(std::int64_t{123456789}),
         {detailsLine()},
         "com",
         "launch.example.test"},
        {"an empty data centre is resolved",
         joinText(123456789, ""),
         true,
         PlistValue(std::int64_t{123456789}),
         {detailsLine()},
         "",
         DataCentres::webServerForCode("")},
        {"the eu data centre is resolved",
         joinText(123456789, "eu"),
         true,
         PlistValue(std::int64_t{123456789}),
         {detailsLine()},
         "eu",
         euServer},
    };
    for (const JoinCase& row : cases) {
        SCOPED_TRACE(row.behaviour);
        BridgeWorld world;
        arrangeFlow(world);
        // Installed before the message is posted, since the check is sent while the message is
        // being handled.
        const auto atCheck = watchUpdateCheck(world);

        const auto lines = world.post("sendJoinDetailsToNative", row.body);

        EXPECT_EQ(lines, row.logLines);
        EXPECT_EQ(world.stored("activeSessionKey"), row.activeSessionKey);
        const auto& session = SessionDetails::getInstance();
        EXPECT_EQ(session.dcName(), row.dcName);
        EXPECT_EQ(session.webServerName(), row.webServerName);
        const FlowOutcome outcome = outcomeOf(world);
        EXPECT_EQ(outcome.proxyFileWritten, row.started);
        EXPECT_EQ(outcome.updateChecks, row.started ? 1 : 0);
        if (row.started) {
            // Each row that starts a join has a key, so the optional may be used without a check.
            // The session and the join details hold its digits as text, not the number.
            const std::string key = row.activeSessionKey->toText();
            EXPECT_EQ(session.sessionKey(), key);
            EXPECT_EQ(session.name(), "customer@example.test");
            // The ampersands on both sides make sure the key is a complete parameter and not the
            // beginning of a longer one.
            EXPECT_NE(outcome.joinDetails.find("&key=" + key + "&"), std::string::npos)
                << outcome.joinDetails;
            EXPECT_TRUE(atCheck->proxyFileWritten);
            EXPECT_EQ(atCheck->sessionKey, key);
            EXPECT_EQ(atCheck->name, "customer@example.test");
            EXPECT_EQ(atCheck->dcName, row.dcName);
            EXPECT_EQ(atCheck->webServerName, row.webServerName);
        } else {
            // A refused join must end before it touches the session, so the earlier key and name
            // are still there and no join details exist.
            EXPECT_EQ(session.sessionKey(), "earlier-key");
            EXPECT_EQ(session.name(), "earlier-name");
            EXPECT_EQ(outcome.joinDetails, "");
        }
    }
}

TEST(NativeMessageHandler, joinFlowRestoresAbsentLaunchValuesAsEmptyText) {
    BridgeWorld world;
    arrangeFlow(world);
    // With no launch values the flow must still overwrite what arrangeFlow put into the session;
    // leaving it would send the agent to the server of the earlier session.
    SessionDetails::getInstance().setPlistDcName(std::nullopt);
    SessionDetails::getInstance().setPlistWebServerName(std::nullopt);

    world.post("sendJoinDetailsToNative", joinText(123456789));

    EXPECT_EQ(SessionDetails::getInstance().dcName(), "");
    EXPECT_EQ(SessionDetails::getInstance().webServerName(), "");
}

TEST(NativeMessageHandler, aRefusedUpdateCheckStartsNoAgent) {
    for (const bool joinFlow : {true, false}) {
        SCOPED_TRACE(joinFlow ? "join flow" : "request flow");
        BridgeWorld world;
        arrangeFlow(world);
        // The check goes out and is answered with an error, so the session key is already set by
        // then, yet the step that writes the join details must not follow.
        world.http->setAnswer(ScriptedHttpClient::answer(503, ""));

        const auto lines = joinFlow ? world.post("sendJoinDetailsToNative", joinText(123456789))
                                    : world.post("sendRRSessionKeyToNative", "123456789");

        const FlowOutcome outcome = outcomeOf(world);
        EXPECT_EQ(outcome.updateChecks, 1);
        EXPECT_EQ(outcome.joinDetails, "");
        EXPECT_EQ(SessionDetails::getInstance().sessionKey(), "123456789");
        // The two flows differ in what they report: the join flow logs the failed update, the
        // request flow says nothing.
        if (joinFlow) {
            EXPECT_EQ(lines, (std::vector<std::string>{
                                 detailsLine(), kRoutine + "Unable to update Ruvo Tessro Agent"}));
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{});
        }
    }
}

// Nine or ten characters are accepted, counted as grapheme clusters and not as bytes or code
// points. The session must then receive the key exactly as it was sent.
TEST(NativeMessageHandler, requestFlowMeasuresTheKeyInCharactersAUserSees) {
    std::string decomposed;
    std::string flags;
    std::string families;
    for (int i = 0; i < 9; ++i) {
        // An e followed by the combining acute accent U+0301: one visible character from two code
        // points and three bytes. Nine of them take 27 bytes.
        decomposed += "e\xCC\x81";
        // Two regional indicators, for D and E, form one flag. Each flag is two code points and
        // eight bytes, so nine of them take 72 bytes.
        flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    }
    for (int i = 0; i < 10; ++i) {
        // Man, woman and girl held together by two zero-width joiners: five code points and 18
        // bytes that count as one character.
        families += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    }
    // The last row is seven digits and one CR LF pair, which makes eight and is refused; counting
    // CR and LF separately would make nine and let it through. The row with eight é is refused for
    // the same reason, although it takes sixteen bytes.
    const struct {
        const char* behaviour;
        std::string key;
        bool started;
    } cases[] = {
        {"ten letters", "ABCDEFGHIJ", true},
        {"nine digits", "123456789", true},
        {"eight digits", "12345678", false},
        {"eleven digits", "12345678901", false},
        {"nine accented letters written with combining accents", decomposed, true},
        {"nine flags", flags, true},
        {"ten joined family emoji", families, true},
        {"eight letters that take sixteen bytes", "éééééééé", false},
        {"a CR LF pair counts once", "1234567\r\n", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.behaviour);
        BridgeWorld world;
        arrangeFlow(world);
        // The message carries only the key, so the name for the session has to come from the
        // stored customer details.
        world.store("name", "Stored Name");
        const auto atCheck = watchUpdateCheck(world);

        const auto lines = world.post("sendRRSessionKeyToNative", row.key);

        const FlowOutcome outcome = outcomeOf(world);
        const auto& session = SessionDetails::getInstance();
        EXPECT_EQ(outcome.proxyFileWritten, row.started);
        EXPECT_EQ(outcome.updateChecks, row.started ? 1 : 0);
        EXPECT_EQ(session.sessionKey(), row.started ? row.key : "earlier-key");
        EXPECT_EQ(session.name(), row.started ? "Stored Name" : "earlier-name");
        // Unlike the join flow, a request leaves the data centre and server as they are and stores
        // no active key, whether it is started or refused.
        EXPECT_EQ(session.dcName(), "earlier-dc");
        EXPECT_EQ(session.webServerName(), "earlier.example.test");
        EXPECT_EQ(world.stored("activeSessionKey"), std::nullopt);
        EXPECT_EQ(lines, row.started
                             ? std::vector<std::string>{}
                             : std::vector<std::string>{
                                   kRoutine + "Invalid Session Key from Raise a Request Page"});
        EXPECT_EQ(!outcome.joinDetails.empty(), row.started);
        if (row.started) {
            EXPECT_TRUE(atCheck->proxyFileWritten);
            EXPECT_EQ(atCheck->sessionKey, row.key);
            EXPECT_EQ(atCheck->name, "Stored Name");
        }
    }
}

// arrangeFlow stores a proxy user name but no customer name, so there is nothing to take over and
// the session's name must not be emptied.
TEST(NativeMessageHandler, requestFlowKeepsTheSessionNameWhenNoneIsStored) {
    BridgeWorld world;
    arrangeFlow(world);

    world.post("sendRRSessionKeyToNative", "123456789");

    EXPECT_EQ(SessionDetails::getInstance().name(), "earlier-name");
}

TEST(NativeMessageHandler, joinWithoutStoredProxySettingsWritesNoProxyFile) {
    BridgeWorld world;
    arrangeFlow(world);
    // An empty host counts as having no proxy, even though port, user name and password are still
    // stored. The join itself goes on, and its update check is still sent.
    world.store("host", "");

    const auto lines = world.post("sendJoinDetailsToNative", joinText(123456789));

    EXPECT_FALSE(outcomeOf(world).proxyFileWritten);
    EXPECT_EQ(outcomeOf(world).updateChecks, 1);
    EXPECT_EQ(lines, std::vector<std::string>{detailsLine()});
}

// Without a credential store the password the page sent still reaches the
// agent in the same run, from memory only: neither the preferences nor a
// later run know it.
TEST(NativeMessageHandler, aProxyPasswordWithoutACredentialStoreServesThisRunOnly) {
    BridgeWorld world;
    arrangeFlow(world);
    // Switched off only after arrangeFlow has put its own password there. The page then sends a
    // different one, so the checks below can tell which of the two is used.
    world.credentials->setAvailable(false);
    const json proxy = {{"host", "proxy.example.test"},
                        {"port", 3128},
                        {"authRequired", true},
                        {"userName", "proxy-user"},
                        {"password", "run-only-secret"}};

    const auto sent = world.post("sendProxyDetailsToNative", proxy.dump());
    EXPECT_EQ(sent, std::vector<std::string>{
                        "storeProxyPassword() : No secure credential store is available: the "
                        "proxy password is used in this run only and cannot be remembered for "
                        "later runs."});
    EXPECT_EQ(world.stored("password"), std::nullopt);
    // Searching the whole file also finds a password saved under some other key.
    EXPECT_EQ(readWholeFile(world.userPreferencesFile()).find("run-only-secret"),
              std::string::npos);

    world.post("getProxyDetails", kNull);
    ASSERT_FALSE(world.delegate->scripts.empty());
    // The page gets the password back in the same run, so the bridge must have kept it although
    // nothing was stored.
    EXPECT_NE(world.delegate->scripts.back().find("\"password\":\"run-only-secret\""),
              std::string::npos)
        << world.delegate->scripts.back();

    world.post("sendJoinDetailsToNative", joinText(123456789));
    const auto file = platform::parsePropertyList(readWholeFile(connectionSettingsPath()));
    // The pointer is null both when the file could not be parsed and when its root is not a
    // dictionary; the ASSERT below covers both.
    const auto* settings = file ? file->get<platform::PlistDict>() : nullptr;
    ASSERT_NE(settings, nullptr) << "no proxy file";
    // The agent's file uses key names of its own: the stored host appears there as ProxyIpAddress
    // and userName as UserName.
    for (const auto& [key, value] :
         {std::pair<std::string, PlistValue>{"ProxyIpAddress", PlistValue("proxy.example.test")},
          {"UserName", PlistValue("proxy-user")},
          {"Password", PlistValue("run-only-secret")}}) {
        const PlistValue* written = settings->find(key);
        ASSERT_NE(written, nullptr) << key;
        EXPECT_EQ(*written, value) << key;
    }

    // A later run, with the stored settings but no password anywhere.
    fs::remove(connectionSettingsPath());
    // A second bridge over the same files and services plays the later run. It finds host, port
    // and user name but no password, and is expected to write no proxy file at all.
    NativeMessageHandler later{world.services(), world.monitor, world.service};
    later.trustJoinPageAddress(kJoinPage);
    later.setupProxyDetails();
    EXPECT_FALSE(fs::exists(connectionSettingsPath()));
}

// Bodies that would each change something if the sender were trusted.
std::vector<std::pair<std::string, json>> everyMessage() {
    std::vector<std::pair<std::string, json>> messages;
    // The names come from the handler's own list, so a message added there is covered here without
    // a change.
    for (const std::string_view name : NativeMessageHandler::registeredMessageNames()) {
        // Ten characters are a valid length for a session key, so the request flow would really
        // start if the message were let through.
        json body = "1234567890";
        // These messages expect JSON text or an address. With the default body they would be
        // ignored anyway, and the test would pass without showing anything about the sender.
        if (name == "sendCustomerDetailsToNative") {
            body = R"({"name":"n","company":"c","email":"e","language":"l"})";
        } else if (name == "sendJoinDetailsToNative") {
            body = joinText(123456789);
        } else if (name == "sendProxyDetailsToNative") {
            body = R"({"host":"h","port":1,"authRequired":true,"userName":"u","password":"p"})";
        } else if (name == "sendJoinReportAbuseLinkToNative") {
            body = "https://example.org/";
        }
        messages.emplace_back(std::string(name), body);
    }
    return messages;
}

TEST(NativeMessageHandler, messagesFromForeignSendersChangeNothing) {
    // The first four rows each differ from the accepted page in one respect: another host, http
    // for https, another port, and a host that merely begins with the right name. origin is what
    // the log should show, which for web addresses leaves out the path.
    const struct {
        std::string sender;
        std::string origin;
    } senders[] = {
        {"https://evil.example/pellar/join", "https://evil.example"},
        {"http://join.example.test/pellar/join", "http://join.example.test"},
        {"https://join.example.test:8443/pellar/join", "https://join.example.test:8443"},
        {"https://join.example.test.evil.example/", "https://join.example.test.evil.example"},
        {"file:///tmp/MisconfigurationPage.html", "file:///tmp/MisconfigurationPage.html"},
        {"about:blank", "about:"},
        {"", "(none)"},
        {"join.example.test/pellar", "(not an address)"},
    };
    for (const auto& [sender, origin] : senders) {
        SCOPED_TRACE(sender);
        BridgeWorld world;
        arrangeFlow(world);
        // Gives the messages something to change: a digest and a key to clear, and running probes
        // to stop. Without these, an unchanged state would prove little.
        world.store("RRSessionDigest", "digest");
        world.store("activeSessionKey", PlistValue(std::int64_t{987654321}));
        world.startMonitoring();
        const std::string before = readWholeFile(world.userPreferencesFile());

        std::vector<std::string> lines;
        std::vector<std::string> expected;
        // One world takes the whole series, so a single message that got through would show in the
        // checks after the loop.
        for (const auto& [name, body] : everyMessage()) {
            for (auto& line : world.post(name, body, sender)) {
                lines.push_back(line);
            }
            // Exactly one line per message, in the order sent, and with the name but not the body,
            // so what a page sends does not end up in the log.
            expected.push_back(kRoutine + "Dropped \"" + name +
                               "\" from an untrusted sender: " + origin);
        }

        EXPECT_EQ(lines, expected);
        EXPECT_EQ(readWholeFile(world.userPreferencesFile()), before);
        EXPECT_TRUE(world.delegate->scripts.empty());
        EXPECT_TRUE(world.delegate->titles.empty());
        // The monitor uses the same HTTP client, so its probes are left out; what remains could
        // only come from a message.
        EXPECT_TRUE(world.serviceRequests().empty());
        EXPECT_TRUE(world.opener->opened.empty());
        EXPECT_EQ(world.pane->opened, 0);
        // A pellarLoaded message from an accepted sender would have stopped the probes, so they
        // must still be running.
        EXPECT_GT(world.probesWithin(100ms), 0u);
        EXPECT_EQ(world.credentials->secret("password"), "proxy-secret");
        EXPECT_EQ(SessionDetails::getInstance().sessionKey(), "earlier-key");
        EXPECT_FALSE(fs::exists(connectionSettingsPath()));
    }
}

TEST(NativeMessageHandler, trustsTheJoinPageHostAndTheBundledPagesOnly) {
    BridgeWorld world;
    const std::string resources = world.resourcesFolder().string();
    // Host names compare without regard to case, port 443 counts as the default for https, and
    // path and fragment do not matter. File addresses are resolved first: "/../Resources/" leads
    // back into the folder and passes, while "/sub/../../" ends one level above it and does not. A
    // file address that names a host is refused even if its path fits.
    const struct {
        std::string sender;
        bool trusted;
    } cases[] = {
        {"https://join.example.test/another/page#part", true},
        {"https://JOIN.Example.Test:443/pellar", true},
        {"file://" + resources + "/MisconfigurationPage.html", true},
        {"file://" + resources + "/NoInternetPage.html?retry=1", true},
        {"file://" + resources + "/Other.html", false},
        {"file://" + resources + "/../Resources/NoInternetPage.html", true},
        {"file://" + resources + "/sub/../../NoInternetPage.html", false},
        {"file://elsewhere.example" + resources + "/NoInternetPage.html", false},
        {"https://other.example.test/pellar", false},
    };
    for (const auto& [sender, trusted] : cases) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(world.bridge.isTrustedSender(sender), trusted);
    }
    // The web view names a local page by its escaped file address.
    const platform::GTextHolder address(g_filename_to_uri(
        (world.resourcesFolder() / "NoInternetPage.html").c_str(), nullptr, nullptr));
    // The bundle's folder name contains blanks, so this confirms that the address really is in its
    // escaped form before it is tried.
    ASSERT_NE(std::string(address.get()).find("%20"), std::string::npos);
    EXPECT_TRUE(world.bridge.isTrustedSender(address.get()));

    // Giving an http address does not open the same host over https. The second call, with the
    // https address, does.
    world.bridge.trustJoinPageAddress("http://other.example.test/pellar");
    EXPECT_FALSE(world.bridge.isTrustedSender("https://other.example.test/pellar"));
    world.bridge.trustJoinPageAddress("https://other.example.test/pellar");
    EXPECT_TRUE(world.bridge.isTrustedSender("https://other.example.test/pellar"));
}

TEST(NativeMessageHandler, dropsRepliesOnceTheWindowHasGone) {
    BridgeWorld world;
    std::weak_ptr<RecordingDelegate> watcher = world.delegate;
    world.delegate.reset();
    // Proves that the test held the last reference; a bridge that kept the delegate alive would
    // make the rest of the test meaningless.
    ASSERT_TRUE(watcher.expired());

    const auto lines = world.post("getSystemOs", kNull);
    // The title has two effects, showing and storing. With no window only the first falls away, so
    // the value must still reach the disk.
    world.post("sendPellarTitleToNative", "Title");

    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(world.stored("WindowTitle"), PlistValue("Title"));
    EXPECT_EQ(world.bridge.nativeMessageHandlerDelegate(), nullptr);
}

// The desktop's own settings program, found on PATH and started detached.
TEST(ProxySettingsPane, startsTheFirstSettingsProgramOnThePath) {
    TempFolder folder;
    const fs::path marker = folder / "started";
    // Writes a small shell script that leaves its own name and arguments in the marker file, which
    // shows which program was started and with what.
    const auto installProgram = [&](const std::string& name, bool executable) {
        const fs::path program = folder / "bin" / name;
        writeWholeFile(program,
                       "#!/bin/sh\necho \"" + name + " $*\" > '" + marker.string() + "'\n");
        fs::permissions(program, executable ? fs::perms(0755) : fs::perms(0644));
    };
    installProgram("systemsettings", true);
    // First in the list of commands but not executable, so the search must pass over it and take
    // the second one.
    installProgram("gnome-control-center", false);
    const std::vector<platform::SettingsCommand> commands = {{"gnome-control-center", "network"},
                                                             {"systemsettings", "kcm_proxy"}};

    // The search path begins with a relative entry and a folder that does not exist; neither may
    // keep the search from reaching bin.
    auto pane = platform::makeDesktopProxySettingsPane(
        commands, "relative:" + (folder / "missing").string() + ":" + (folder / "bin").string());
    EXPECT_TRUE(pane->isAvailable());
    ASSERT_TRUE(pane->open());
    // A detached program cannot be waited for, so the marker is polled for up to ten seconds. The
    // steady clock keeps that limit even if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readWholeFile(marker).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(readWholeFile(marker), "systemsettings kcm_proxy\n");

    const auto none =
        platform::makeDesktopProxySettingsPane(commands, (folder / "missing").string());
    // With no program on the path, both the question and the attempt must answer no, so a caller
    // that skips isAvailable still learns that nothing was started.
    EXPECT_FALSE(none->isAvailable());
    EXPECT_FALSE(none->open());
}

}  // namespace
