/*
 * Drives a real window, web view and controller against a scripted web service, then checks the
 * page, the requests the service received, the printed lines, the stored title, the opened links
 * and the clipboard. A test first scripts answers and adjusts the session, then calls
 * openWindow(), since the first load starts there. After that the helpers run the GTK main context
 * until a condition holds or a time limit passes, which is also what lets the asynchronous web
 * engine calls finish. SessionDetails and NetworkMonitor are process-wide, so SetUp() sets the
 * session values afresh and TearDown() stops the monitor and restores its interval.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "AppUnderTest.h"
#include "ConnectionFailure.h"
#include "GLibHolders.h"
#include "MainContext.h"
#include "NativeMessageHandler.h"
#include "NetworkMonitor.h"
#include "OutputCapture.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "RecordingUrlOpener.h"
#include "SessionDetails.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "TestServices.h"
#include "ViewController.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kServer = "dev.pellar.test";
constexpr std::string_view kOtherHost = "myhost.pellar.test";
constexpr std::string_view kToken = "vc-Token-51";

// The tests capture the standard output, where the window's lines go and
// where the test framework reports failures too; failures are repeated on
// the standard error stream so that a capture cannot swallow them.
class FailuresOnStandardError final : public testing::EmptyTestEventListener {
public:
    // The framework also reports successful assertions here, so failed() filters them out. A
    // result may carry no file name, and passing null to %s would be undefined, hence the question
    // mark.
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.failed()) {
            std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.message());
        }
    }
};

// The constant exists for the side effect of its initializer, which registers the listener during
// static initialization, before the tests run. The listener list takes ownership of the raw
// pointer, so it is not deleted here.
const bool kFailuresOnStandardError = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FailuresOnStandardError);
    return true;
}();

std::string html(std::string_view body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>test</title></head><body>" +
           std::string(body) + "</body></html>";
}

// A page of the web server that, as the join page does, says it has loaded,
// which stops the monitor until the next failure.
std::string joinPage(std::string_view body) {
    // Pages built with html() alone do not send this message, so a test picks between the two
    // according to whether the monitor should go on probing.
    return html(std::string(body) +
                "<script>window.webkit.messageHandlers.pellarLoaded.postMessage('');</script>");
}

std::string inScript(std::string_view script) {
    return html("<script>" + std::string(script) + "</script>");
}

// The length check has to come first: with a text of 1 character and an end of 3, the unsigned
// subtraction 1 - 3 would wrap to a huge position and substr() would throw.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Compares beginnings, so lines whose tail varies, such as an error text or an address, can still
// be counted.
std::size_t countLines(const std::vector<std::string>& lines, std::string_view start) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.starts_with(start); }));
}

// Needs the whole line to match, unlike countLines(), so it also pins down what a line ends with,
// such as a redacted query.
bool containsLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One window with the real controller against the stand-in, in a home of its
// own, with the desktop's URL opener replaced by one that records.
class ViewControllerTest : public testing::Test {
protected:
    // One home for the whole run: the web engine keeps its data under it
    // from the first web view on, and the reconnection's update check stages
    // what it downloads there.
    static void SetUpTestSuite() {
        // The home is set up before GTK starts because GLib remembers the user directories once it
        // has looked them up.
        suiteHome_ = std::make_unique<TempFolder>();
        scopedHome_ = std::make_unique<ScopedHome>(suiteHome_->path());
        ASSERT_TRUE(gtk_init_check()) << "no display";
    }

    static void TearDownTestSuite() {
        // Released in reverse order of creation, as the scoped home was built from the folder's
        // path.
        scopedHome_.reset();
        suiteHome_.reset();
    }

    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        standin_.reset();
        // The user level is backed by user.plist in the test's own folder, the same file that
        // storedTitle() reads back.
        own_.preferences = platform::Preferences::create(
            {temp_ / "managed.plist", {}, temp_ / "user.plist", temp_ / "system.plist"});
        auto opener = std::make_unique<RecordingUrlOpener>();
        // The pointer is taken before the move, which leaves the local unique_ptr null. own_ keeps
        // the opener alive, so opener_ merely observes it.
        opener_ = opener.get();
        own_.urlOpener = std::move(opener);
        writeLocalPages();
        // The session details outlive a test, so the values of a test that configured another
        // server are overwritten here. Tests that need a different server call configure() again
        // before openWindow().
        configure(std::string(kServer), "vc/join", std::string(kToken));
    }

    void TearDown() override {
        // Probing stops before the controller is released. The interval goes back to its default
        // because tests set it as low as 100 ms and as high as one hour, and the monitor is
        // shared.
        NetworkMonitor::shared().stopNetworkMonitoring();
        NetworkMonitor::shared().setReachabilityInterval(NetworkMonitor::kReachabilityInterval);
        // Set by the refusing proxy case; left in place, it would send the requests of later tests
        // to a port that is closed by then.
        unsetenv("https_proxy");
        controller_.reset();
        if (window_ != nullptr) {
            gtk_window_destroy(window_);
            // Cleared so that a second TearDown() does not destroy the same window again.
            window_ = nullptr;
        }
        platform::runMainContextUntil([] { return false; }, 50ms);
        if (TestWorld::inWorld()) {
            standin_.setOutage(false);
            standin_.reset();
        }
    }

    void writeLocalPages() {
        fs::create_directories(pages_);
        // The body of these pages is their own file name; tests recognise them by the end of the
        // address and not by the content.
        for (const char* name : {"MisconfigurationPage.html", "NoInternetPage.html"}) {
            std::ofstream(pages_ / name) << html(name);
        }
    }

    // Takes optionals because the session's setters do. It is static since it changes the shared
    // session and nothing in the fixture.
    static void configure(std::optional<std::string> server, std::optional<std::string> path,
                          std::optional<std::string> token) {
        auto& session = SessionDetails::getInstance();
        session.setWebServerName(std::move(server));
        session.setPathForPellar(std::move(path));
        session.setPellarToken(std::move(token));
    }

    // Answers the page's requests with the body, after the delay.
    void servePage(std::string_view host, std::string_view path, std::string body,
                   std::chrono::milliseconds delay = {}) const {
        ScriptedAnswer answer;
        answer.host = std::string(host);
        answer.path = std::string(path);
        answer.body = std::move(body);
        answer.delay = delay;
        // no-store keeps the engine from answering out of its cache. Tests count requests and
        // replace the answer of a path they have already loaded, and both need a repeated load to
        // reach the service.
        answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                          {"Cache-Control", "no-store"}};
        standin_.script(answer);
    }

    // waitForAddress() compares this text exactly with what the web view reports, so it must agree
    // with the server, path and token from SetUp(), and the token must contain no character that
    // would be percent-encoded.
    std::string joinAddress() const {
        return "https://" + std::string(kServer) + "/vc/join?pellar_token=" + std::string(kToken);
    }

    // Builds the window and its controller as the application does: the
    // view becomes the window's child before viewDidLoad().
    void openWindow() {
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 640, 480);
        controller_ = ViewController::create(window_, own_.services());
        // Has to precede viewDidLoad(), which starts the first load: a load that fails needs the
        // folder to find the no-internet page.
        controller_->setLocalPagesFolder(pages_);
        gtk_window_set_child(window_, controller_->view());
        gtk_window_present(window_);
        controller_->viewDidLoad();
        // A failed ASSERT in a helper returns from the helper and not from the test that called
        // it.
        ASSERT_NE(controller_->webView(), nullptr);
    }

    // The engine gives a null address until something has been loaded; an empty string stands for
    // that, so callers can compare and print it.
    std::string shownAddress() const {
        const char* uri = webkit_web_view_get_uri(controller_->webView());
        return uri != nullptr ? uri : "";
    }

    // The address alone is not enough, because the web view names the new address while the old
    // page is still shown. Requiring that loading has ended as well means that scripts evaluated
    // afterwards run in the page that was waited for. Returns false when the time runs out.
    bool waitForPage(const std::function<bool(const std::string&)>& matches,
                     std::chrono::milliseconds timeout = 10s) const {
        return platform::runMainContextUntil(
            [&] {
                return !webkit_web_view_is_loading(controller_->webView()) &&
                       matches(shownAddress());
            },
            timeout);
    }

    bool waitForAddress(const std::string& address) const {
        return waitForPage([&](const std::string& shown) { return shown == address; });
    }

    // The folder part of the address differs from run to run, so just the scheme and the file name
    // are checked.
    bool waitForLocalPage(std::string_view name, std::chrono::milliseconds timeout = 10s) const {
        return waitForPage(
            [&](const std::string& shown) {
                return shown.starts_with("file://") && endsWith(shown, name);
            },
            timeout);
    }

    // The value of a script expression in the page, as JSON; absent when the
    // evaluation failed.
    std::optional<json> evaluate(const std::string& script) const {
        // Shared between this function and the callback through a pointer. done is kept apart from
        // value because a script that fails also finishes, but leaves value absent.
        struct Result {
            bool done = false;
            std::optional<json> value;
        } result;
        // The call returns at once; the callback runs later, from the main context that is spun
        // below. A lambda without captures is needed to convert to the C function pointer, so the
        // result travels as user data.
        webkit_web_view_evaluate_javascript(
            controller_->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                auto* out = static_cast<Result*>(data);
                GError* rawError = nullptr;
                const platform::GObjectHolder<JSCValue> value(
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async,
                                                               &rawError));
                // The finish call above fills rawError, so the holder can take it over only after
                // that call.
                const platform::GErrorHolder error(rawError);
                if (value) {
                    const platform::GTextHolder text(jsc_value_to_json(value.get(), 0));
                    // A value with no JSON form, such as undefined, becomes JSON null, which
                    // differs from the absent result of a failed script. Parsing with exceptions
                    // turned off keeps one from passing through the C code that invoked the
                    // callback.
                    out->value = text ? json::parse(text.get(), nullptr, false) : json();
                }
                out->done = true;
            },
            &result);
        // Turns the asynchronous call into a waiting one. Without an answer in 5 seconds the value
        // is absent, just as after a failed script.
        platform::runMainContextUntil([&] { return result.done; }, 5s);
        return result.value;
    }

    // Evaluates the expression anew in each round, so it also follows a page that changes late. A
    // failed evaluation is absent and therefore unequal to the expected value, which makes the
    // wait go on. The condition itself runs the main context, nested in the outer wait.
    bool waitForValue(const std::string& expression, const json& expected,
                      std::chrono::milliseconds timeout = 5s) const {
        return platform::runMainContextUntil([&] { return evaluate(expression) == expected; },
                                             timeout);
    }

    // Waits out the whole time while events are handled. Used to show that something does not
    // happen, where there is no condition to wait for.
    static void spin(std::chrono::milliseconds time) {
        platform::runMainContextUntil([] { return false; }, time);
    }

    std::string windowTitle() const {
        const char* title = gtk_window_get_title(window_);
        return title != nullptr ? title : "";
    }

    std::optional<platform::PlistValue> storedTitle() const {
        // A second object over the same user file, so the value comes from what was written there
        // and not from the memory of the object the controller uses. No test writes the other two
        // files, which keeps other levels from supplying a title.
        auto stored = platform::Preferences::create(
                          {temp_ / "none.plist", {}, temp_ / "user.plist", temp_ / "none2.plist"})
                          ->objectForKey("WindowTitle");
        return stored;
    }

    // The web view and the monitor ask for the same path. The probes carry a user agent of their
    // own, which is what tells them apart.
    std::vector<ReceivedRequest> webViewRequestsTo(std::string_view path) const {
        auto requests = standin_.requestsTo(path);
        std::erase_if(requests, [](const ReceivedRequest& request) {
            return request.header("User-Agent") ==
                   std::optional<std::string>(NetworkMonitor::kProbeUserAgent);
        });
        return requests;
    }

    // The no-internet page as the bundle ships it, in place of the stand-in.
    void useShippedNoInternetPage() const {
        // Overwriting is required, because SetUp() has already written a page under this name.
        // Call this before the no-internet page is due to be shown.
        fs::copy_file(AppWorld::builtBundle() / "Contents/Resources/NoInternetPage.html",
                      pages_ / "NoInternetPage.html", fs::copy_options::overwrite_existing);
    }

    // The text on the clipboard of the window's display; absent when there
    // is none.
    std::optional<std::string> clipboardText() const {
        // The same pattern as in evaluate(): the callback fills the struct while the main context
        // is spun, and done tells an empty clipboard from an answer that has not come yet.
        struct Read {
            bool done = false;
            std::optional<std::string> text;
        } read;
        gdk_clipboard_read_text_async(
            gtk_widget_get_clipboard(GTK_WIDGET(window_)), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Read*>(data);
                const platform::GTextHolder text(
                    gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr));
                if (text) {
                    out->text = text.get();
                }
                out->done = true;
            },
            &read);
        platform::runMainContextUntil([&] { return read.done; }, 5s);
        return read.text;
    }

    // The complement of webViewRequestsTo(): with 5 requests for the path, 2 of them from the web
    // view, 3 are probes.
    std::size_t probesTo(std::string_view path) const {
        return standin_.requestsTo(path).size() - webViewRequestsTo(path).size();
    }

    static inline std::unique_ptr<TempFolder> suiteHome_;
    static inline std::unique_ptr<ScopedHome> scopedHome_;
    // Declared before pages_, whose initializer uses it; members are initialized in the order of
    // their declaration.
    TempFolder temp_;
    fs::path pages_ = temp_ / "Resources";
    StandinService standin_ = StandinService::fromEnvironment();
    TestServices own_;
    // Not owned; points into own_ and is set in SetUp().
    RecordingUrlOpener* opener_ = nullptr;
    GtkWindow* window_ = nullptr;
    std::shared_ptr<ViewController> controller_;
};

TEST_F(ViewControllerTest, registersTheEighteenNamesAndForwardsTheirMessages) {
    // Builds a JavaScript array literal. The last name is a control that has no handler, so the
    // filter in the page must drop it; for two registered names the literal is
    // ["a","b","notRegistered"] and the page should keep the first two.
    std::string names = "[";
    for (const auto name : NativeMessageHandler::registeredMessageNames()) {
        names += "\"" + std::string(name) + "\",";
    }
    names += "\"notRegistered\"]";
    // The page defines receiveSystemOs before it posts getSystemOs, since the reply calls that
    // function.
    servePage(
        kServer, "/vc/join",
        inScript("window.receiveSystemOs = os => { window.os = os; };"
                 "window.registered = " +
                 names +
                 ".filter(n => window.webkit.messageHandlers[n] !== undefined);"
                 "window.webkit.messageHandlers.getSystemOs.postMessage('');"
                 "window.webkit.messageHandlers.consoleHandler.postMessage('hello native');"));
    OutputCapture output;
    openWindow();

    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();
    EXPECT_TRUE(waitForValue("window.os", "mac")) << "the reply came through executeJavaScript";
    // filter() keeps the order of the names, so the lists can be compared as they are.
    std::vector<std::string> expected(NativeMessageHandler::registeredMessageNames().begin(),
                                      NativeMessageHandler::registeredMessageNames().end());
    EXPECT_EQ(evaluate("window.registered"), json(expected));
    EXPECT_TRUE(platform::runMainContextUntil(
        [&] {
            return containsLine(output.lines(),
                                "handleMessageFromWebView(message:) : Console Message from "
                                "WebView: hello native");
        },
        5s))
        << output.text();

    // Calling an undefined function makes the script fail. The fixed wait, instead of a wait for
    // the first line, would also let a second report of the same error show up in the count.
    controller_->executeJavaScript("window.noSuchFunction();");
    spin(500ms);
    EXPECT_EQ(countLines(output.lines(), "executeJavaScript(_:)Error sending message to webView: "),
              1u)
        << output.text();
    EXPECT_EQ(output.text().find(std::string(kToken)), std::string::npos) << output.text();
}

TEST_F(ViewControllerTest, judgesAMessageByThePageThatSentIt) {
    const std::string other = "https://" + std::string(kOtherHost) + "/vc/other";
    servePage(kServer, "/vc/join", joinPage("<a id=\"away\" href=\"" + other + "\">away</a>"));
    servePage(kOtherHost, "/vc/other",
              inScript("window.receiveSystemOs = os => { window.os = os; };"
                       "window.webkit.messageHandlers.getSystemOs.postMessage('');"));
    OutputCapture output;
    openWindow();
    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();

    // A clicked link may lead to another host, and the page there then posts by itself as it
    // loads.
    evaluate("document.getElementById('away').click()");
    ASSERT_TRUE(waitForAddress(other)) << shownAddress();
    // The start of a line, for countLines(). It names the host that sent the message, which is
    // what shows that the sender was judged and not the message.
    const std::string dropped =
        "handleMessageFromWebView(message:) : Dropped \"getSystemOs\" "
        "from an untrusted sender: https://" +
        std::string(kOtherHost);
    EXPECT_TRUE(
        platform::runMainContextUntil([&] { return countLines(output.lines(), dropped) == 1; }, 5s))
        << output.text();
    EXPECT_EQ(evaluate("window.os === undefined"), json(true));

    // While the join page is on its way again, the web view already names
    // it, but the other page is still the one that posts.
    servePage(kServer, "/vc/join", joinPage("join"), 2s);
    controller_->didRestoreConnection();
    evaluate("window.webkit.messageHandlers.getSystemOs.postMessage('')");
    spin(500ms);
    EXPECT_EQ(shownAddress(), joinAddress()) << "the join page is still loading";
    // One line from the page's own message and one from the message posted during the pending
    // load.
    EXPECT_EQ(countLines(output.lines(), dropped), 2u) << output.text();
    EXPECT_EQ(evaluate("window.os === undefined"), json(true));
    EXPECT_TRUE(waitForAddress(joinAddress()));
}

TEST_F(ViewControllerTest, showsTheStoredTitleAndStoresTheDefaultWhenThereIsNone) {
    servePage(kServer, "/vc/join", joinPage("join"));
    auto& preferences = *own_.preferences;
    preferences.setValue("WindowTitle", platform::PlistValue("Acme Support"),
                         platform::Preferences::Level::User);
    preferences.synchronize(platform::Preferences::Level::User);
    openWindow();
    EXPECT_EQ(windowTitle(), "Acme Support");

    controller_->updateWindowTitle("From the page");
    EXPECT_EQ(windowTitle(), "From the page");
    // updateWindowTitle() changes the window alone; the file still holds the title set at the
    // start.
    EXPECT_EQ(storedTitle(), platform::PlistValue("Acme Support")) << "the title is not stored";

    // Two cases that should both lead to the default title: no stored value, and a value that is a
    // number instead of text.
    for (const std::optional<platform::PlistValue>& stored :
         {std::optional<platform::PlistValue>(), std::optional(platform::PlistValue(42))}) {
        TearDown();
        preferences.setValue("WindowTitle", stored, platform::Preferences::Level::User);
        preferences.synchronize(platform::Preferences::Level::User);
        servePage(kServer, "/vc/join", joinPage("join"));
        openWindow();
        EXPECT_EQ(windowTitle(), "Ruvo Tessro - Pellar");
        EXPECT_EQ(storedTitle(), platform::PlistValue("Ruvo Tessro - Pellar"));
    }
}

TEST_F(ViewControllerTest, handsOnlyClickedDeepLinksToTheDesktop) {
    servePage(kServer, "/vc/join",
              joinPage("<a id=\"deep\" href=\"ruvojoin://join?key=123456789\">deep</a>"
                       "<a id=\"caps\" href=\"RUVOJOIN://join?key=123456789\">caps</a>"));
    OutputCapture output;
    openWindow();
    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();
    // A variable on window disappears when the page is replaced or reloaded, so finding it later
    // proves that the same page is still there. Other tests use the marker in the same way.
    evaluate("window.marker = 1");

    evaluate("document.getElementById('deep').click()");
    ASSERT_TRUE(platform::runMainContextUntil([&] { return !opener_->opened.empty(); }, 5s));
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"ruvojoin://join?key=123456789"});
    EXPECT_TRUE(containsLine(output.lines(),
                             "handleDeepLink(_:) : Handling deep link: ruvojoin://join?<redacted>"))
        << output.text();
    EXPECT_EQ(output.text().find("123456789"), std::string::npos) << output.text();

    // The same scheme as the link, but without a click. Another key makes it distinguishable
    // should it reach the opener.
    evaluate("location.href = 'ruvojoin://join?key=987654321'");
    spin(1s);
    EXPECT_EQ(opener_->opened.size(), 1u) << "a deep link set by script is not handed on";
    EXPECT_EQ(evaluate("window.marker"), json(1)) << "and the page stays";

    // The engine writes every scheme in lower case before the decision sees
    // it, as schemes compare without case: the capitals form is the same
    // deep link.
    evaluate("document.getElementById('caps').click()");
    ASSERT_TRUE(platform::runMainContextUntil([&] { return opener_->opened.size() == 2; }, 5s));
    EXPECT_EQ(opener_->opened.back(), "ruvojoin://join?key=123456789");
}

TEST_F(ViewControllerTest, loadsOtherHostsFromLinksButNotFromScriptOrReload) {
    const std::string other = "https://" + std::string(kOtherHost) + "/vc/other";
    // Two links to the same foreign address, one plain and one asking for a new window, so that
    // both ways of following a link are covered.
    servePage(kServer, "/vc/join",
              joinPage("<a id=\"away\" href=\"" + other +
                       "\">away</a>"
                       "<a id=\"blank\" target=\"_blank\" href=\"" +
                       other + "\">new window</a>"));
    servePage(kOtherHost, "/vc/other", html("other"));
    openWindow();
    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();

    evaluate("window.marker = 1; location.href = '" + other + "'");
    spin(1s);
    EXPECT_EQ(shownAddress(), joinAddress());
    EXPECT_EQ(evaluate("window.marker"), json(1));
    EXPECT_TRUE(webViewRequestsTo("/vc/other").empty());

    // The number of top-level windows is taken before the click: a link that asks for a new window
    // should load in the existing view, leaving the count as it was.
    const guint windows = g_list_model_get_n_items(gtk_window_get_toplevels());
    evaluate("document.getElementById('blank').click()");
    EXPECT_TRUE(waitForAddress(other)) << shownAddress();
    EXPECT_EQ(g_list_model_get_n_items(gtk_window_get_toplevels()), windows);

    evaluate("window.marker = 2");
    // A refused reload leaves the document alone, so the marker survives; a reload that went
    // through would have cleared it.
    webkit_web_view_reload(controller_->webView());
    spin(1s);
    EXPECT_EQ(evaluate("window.marker"), json(2)) << "a foreign page does not reload";

    webkit_web_view_go_back(controller_->webView());
    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();
    // Going back loaded the join page again, which makes its plain link available for the second
    // way out.
    evaluate("document.getElementById('away').click()");
    EXPECT_TRUE(waitForAddress(other)) << shownAddress();
}

TEST_F(ViewControllerTest, embedsFramesOnlyFromTheWebServer) {
    servePage(kServer, "/vc/join",
              joinPage("<iframe src=\"https://" + std::string(kServer) +
                       "/vc/frame\"></iframe><iframe src=\"https://" + std::string(kOtherHost) +
                       "/vc/frame\"></iframe>"));
    // Both hosts have an answer ready, so a missing request from the foreign frame means that it
    // was not asked for, not that the service lacked a page.
    servePage(kServer, "/vc/frame", html("own frame"));
    servePage(kOtherHost, "/vc/frame", html("foreign frame"));
    // The monitor's first good probe loads the join page again, frames and
    // all, when the page has not said it loaded by then, as on a busy
    // machine it may not have.
    NetworkMonitor::shared().setReachabilityInterval(1h);
    openWindow();
    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();

    // Leaves time for a second frame request to arrive before the count; waiting for the first one
    // could end too early to notice it.
    spin(500ms);
    const auto frames = webViewRequestsTo("/vc/frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.front().host, kServer);
    EXPECT_EQ(shownAddress(), joinAddress());
}

TEST_F(ViewControllerTest, refusesAnUntrustedServerAndShowsTheNoInternetPage) {
    configure(TestWorld::untrustedHost(), "vc/join", std::string(kToken));
    OutputCapture output;
    openWindow();

    ASSERT_TRUE(waitForLocalPage("NoInternetPage.html")) << shownAddress();
    // The page can appear before both lines are printed, so they are awaited together. The second
    // line shows the address with the token replaced, and the check after it makes sure the token
    // is nowhere else in the output.
    EXPECT_TRUE(platform::runMainContextUntil(
        [&] {
            return containsLine(output.lines(),
                                "webView(_:didReceive:completionHandler:) : Server "
                                "trust evaluation failed: unknown CA") &&
                   containsLine(output.lines(), "URL NetTest : https://" +
                                                    TestWorld::untrustedHost() +
                                                    "/vc/join?pellar_token=<redacted>");
        },
        20s))
        << output.text();
    EXPECT_EQ(output.text().find(std::string(kToken)), std::string::npos) << output.text();
}

// The retry that the no-internet page replaces at once ends as a
// cancellation, which is no new failure; and the monitor's failed probes
// leave the page that is there.
TEST_F(ViewControllerTest, asksForAFailedJoinPageAtMostTwiceAndKeepsTheNoInternetPage) {
    ScriptedAnswer dropped;
    dropped.host = std::string(kServer);
    dropped.path = "/vc/join";
    dropped.drop = true;
    standin_.script(dropped);
    OutputCapture output;
    openWindow();
    ASSERT_TRUE(waitForLocalPage("NoInternetPage.html")) << shownAddress();
    ASSERT_TRUE(platform::runMainContextUntil(
        [&] { return countLines(output.lines(), "URL NetTest : ") == 1; }, 5s))
        << output.text();
    // Marks the no-internet page itself, so that a later check can tell whether failed probes
    // loaded it again.
    evaluate("window.marker = 1");

    NetworkMonitor::shared().setReachabilityInterval(100ms);
    NetworkMonitor::shared().startWebsiteReachabilityChecking();
    // The count so far is the baseline: if one probe has been made, the wait ends when four have.
    // Three more failures are enough to show whether they disturb the page.
    const std::size_t probes = probesTo("/vc/join");
    ASSERT_TRUE(
        platform::runMainContextUntil([&] { return probesTo("/vc/join") >= probes + 3; }, 10s));
    // The first load and one retry. Probes are left out of this count, since they keep growing.
    EXPECT_LE(webViewRequestsTo("/vc/join").size(), 2u);
    EXPECT_EQ(countLines(output.lines(), "URL NetTest : "), 1u) << output.text();
    EXPECT_EQ(evaluate("window.marker"), json(1)) << "the page was loaded again";

    // A join page on its way when the no-internet page replaces it is
    // cancelled, which is no failure either.
    NetworkMonitor::shared().stopNetworkMonitoring();
    // Held back for 3 seconds so that the load is still pending when the no-internet page replaces
    // it.
    servePage(kServer, "/vc/join", joinPage("join"), 3s);
    const std::size_t asked = webViewRequestsTo("/vc/join").size();
    controller_->didRestoreConnection();
    // Waits until the request has reached the service; replacing the page sooner might cancel a
    // load that had not really begun.
    ASSERT_TRUE(platform::runMainContextUntil(
        [&] { return webViewRequestsTo("/vc/join").size() == asked + 1; }, 5s));
    // Reports a failure directly, as the monitor is stopped and makes no probes of its own here.
    controller_->didFailedToConnect({ConnectionFailure::Other, "a probe failed"});
    ASSERT_TRUE(waitForLocalPage("NoInternetPage.html")) << shownAddress();
    EXPECT_EQ(countLines(output.lines(), "URL NetTest : "), 1u) << output.text();
}

// A proxy that answers every request, a tunnel's included, with a refusal.
class RefusingProxy {
public:
    RefusingProxy() {
        // The port is left at zero, so the system chooses a free one, and getsockname() writes it
        // back into the address. The socket listens before the thread starts, so url() is usable
        // as soon as the constructor returns.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no proxy listener");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RefusingProxy() {
        // The shutdown makes a blocked accept() fail, which ends the loop in serve(). The
        // descriptor is closed after the join, so the thread cannot call accept() on a number that
        // has been given to something else.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int refused() const { return refused_; }

private:
    void serve() {
        // Serves one client at a time. The client is closed in the loop's step expression, after
        // its answer has been sent.
        for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0; close(client)) {
            std::string head;
            char buffer[1024];
            ssize_t count = 0;
            // Reads up to the blank line that ends the request head, or until the client closes or
            // an error occurs. The end marker may be split over two reads, so the whole collected
            // text is searched.
            while (head.find("\r\n\r\n") == std::string::npos &&
                   (count = read(client, buffer, sizeof buffer)) > 0) {
                head.append(buffer, static_cast<std::size_t>(count));
            }
            // The length must match the body: 3 for the opening tag, 13 for the text, 4 for the
            // closing tag and 1 for the line break make 21.
            const std::string answer =
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 21\r\n"
                "Connection: close\r\n\r\n<p>Access denied</p>\n";
            // MSG_NOSIGNAL turns a client that has already gone into an error return; without it
            // the process would receive SIGPIPE.
            if (send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0) {
                ++refused_;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic because the serving thread increments it while the test reads it from the main
    // thread.
    std::atomic<int> refused_{0};
    std::thread thread_;
};

// What the no-internet page shows as the reason: the block it made visible.
constexpr const char* kShownReason =
    "(() => { const shown = document.querySelector('#why > :not([hidden])');"
    " return shown && shown.textContent.trim() !== '' ? shown.dataset.reason : null; })()";

struct ReasonCase {
    // Chooses the branch that sets up the failure and, reduced to letters and digits, becomes part
    // of the test's name.
    const char* what;
    // Expected both as the data-reason of the visible block and in the text of the details line.
    std::string reason;
    // The page load fails too, not only the probes.
    bool loadFails;
};

// Found by the framework through argument-dependent lookup; otherwise it would print the bytes of
// the struct.
void PrintTo(const ReasonCase& c, std::ostream* out) {
    *out << c.what;
}

class ViewControllerReasonTest : public ViewControllerTest,
                                 public testing::WithParamInterface<ReasonCase> {};

// Both the failed load and the monitor's probes, through the engine and the
// HTTP client, name the same reason, and the page says it in place.
TEST_P(ViewControllerReasonTest, theNoInternetPageSaysWhyTheServerCannotBeReached) {
    // Held as a std::string so that the comparisons below look at the text and not at pointers.
    const std::string what = GetParam().what;
    std::optional<RefusingProxy> proxy;
    if (what == "outage") {
        standin_.setOutage(true);
    } else if (what == "unknown host") {
        configure("nowhere.pellar.test", "vc/join", std::string(kToken));
    } else if (what == "untrusted certificate") {
        configure(TestWorld::untrustedHost(), "vc/join", std::string(kToken));
    } else if (what == "status 503") {
        ScriptedAnswer busy;
        busy.host = std::string(kServer);
        busy.path = "/vc/join";
        busy.status = 503;
        busy.body = html("busy");
        standin_.script(busy);
    } else if (what == "refusing proxy") {
        // The engine reports a proxy that refuses its tunnel as no failure at
        // all; the probes name it.
        servePage(kServer, "/vc/join", html("join"));
        // The proxy has to exist first, as its port is not known earlier, and the variable has to
        // be set before the window opens and requests begin.
        proxy.emplace();
        setenv("https_proxy", proxy->url().c_str(), 1);
    }
    useShippedNoInternetPage();
    // Setting the interval is followed by a new start of the checking, so that the shorter
    // interval is used from then on.
    const auto fasterProbes = [] {
        NetworkMonitor::shared().setReachabilityInterval(100ms);
        NetworkMonitor::shared().startWebsiteReachabilityChecking();
    };
    OutputCapture output;
    openWindow();
    // Here the page load does not fail, so the probes are what brings up the no-internet page, and
    // they are sped up before waiting for it. In the other cases they are sped up later, after the
    // page's receiver has been wrapped.
    if (!GetParam().loadFails) {
        fasterProbes();
    }

    // The failed load names the reason before the first probe, two seconds
    // after the start; then the probes name it again.
    ASSERT_TRUE(waitForLocalPage("NoInternetPage.html")) << shownAddress();
    EXPECT_TRUE(waitForValue(kShownReason, GetParam().reason))
        << evaluate(kShownReason).value_or("(no answer)").dump();
    // Wraps the page's receiver so that it records each reason and then calls the original, which
    // keeps the page updating. The constant told holds the original function, while window.told is
    // a separate property with the list.
    evaluate(
        "const told = window.receiveConnectionProblem; window.told = [];"
        "window.receiveConnectionProblem = p => { window.told.push(p.reason); told(p); };");
    if (GetParam().loadFails) {
        fasterProbes();
    }
    ASSERT_TRUE(platform::runMainContextUntil(
        [&] { return evaluate("window.told.length >= 2") == json(true); }, 10s));
    EXPECT_EQ(evaluate("window.told.slice(0, 2)"), json({GetParam().reason, GetParam().reason}));
    EXPECT_EQ(evaluate(kShownReason), json(GetParam().reason));
    const auto details = evaluate("document.getElementById('details-line').textContent");
    // The conversion to a string below throws for other JSON types, so the type is checked first.
    ASSERT_TRUE(details && details->is_string());
    const std::string line = *details;
    // For the proxy case the line must contain the redacted query followed by ", proxy: ".
    EXPECT_NE(line.find("vc/join?pellar_token=<redacted>, " + GetParam().reason + ": "),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find(std::string(kToken)), std::string::npos) << line;
    // Shows that requests really went through the proxy, so that the reason did not come from some
    // other failure.
    if (proxy) {
        EXPECT_GT(proxy->refused(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Reasons, ViewControllerReasonTest,
                         testing::Values(ReasonCase{"outage", "refused-or-timed-out", true},
                                         ReasonCase{"unknown host", "name-not-found", true},
                                         ReasonCase{"untrusted certificate",
                                                    "untrusted-certificate", true},
                                         ReasonCase{"status 503", "http-error-status", false},
                                         ReasonCase{"refusing proxy", "proxy", false}),
                         [](const testing::TestParamInfo<ReasonCase>& caseInfo) {
                             // Test names may not contain spaces, so "status 503" becomes
                             // "status503". The names have to stay distinct after this reduction.
                             std::string name;
                             for (const char c : std::string_view(caseInfo.param.what)) {
                                 // The cast is needed because isalnum() is undefined for negative
                                 // values, which a plain char can have.
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     name += c;
                                 }
                             }
                             return name;
                         });

// The page stays while the probes fail, so what the customer is on stays
// where it is; the details go to the clipboard without the token.
TEST_F(ViewControllerTest, theNoInternetPageKeepsTheFocusAndCopiesItsDetails) {
    standin_.setOutage(true);
    useShippedNoInternetPage();
    openWindow();
    ASSERT_TRUE(waitForLocalPage("NoInternetPage.html")) << shownAddress();
    // The copy button starts out hidden, and a hidden element cannot take the focus that is set
    // next.
    ASSERT_TRUE(waitForValue("document.getElementById('copy-details').hidden", false));
    // Counts the reports while passing them on to the original receiver, so the page reacts to
    // them as usual.
    evaluate(
        "window.marker = 1; document.getElementById('copy-details').focus();"
        "const told = window.receiveConnectionProblem; window.told = 0;"
        "window.receiveConnectionProblem = p => { ++window.told; told(p); };");

    NetworkMonitor::shared().setReachabilityInterval(100ms);
    NetworkMonitor::shared().startWebsiteReachabilityChecking();
    // Three reports give the page several occasions to lose the focus or be reloaded before both
    // are checked.
    ASSERT_TRUE(platform::runMainContextUntil(
        [&] { return evaluate("window.told >= 3") == json(true); }, 10s));
    EXPECT_EQ(evaluate("document.activeElement.id"), json("copy-details"));
    EXPECT_EQ(evaluate("window.marker"), json(1));

    evaluate("document.getElementById('copy-details').click()");
    // The page writes a status text once copying has finished, so the clipboard is read after that
    // and not right after the click.
    ASSERT_TRUE(waitForValue("document.getElementById('copy-status').textContent !== ''", true));
    const auto copied = clipboardText();
    ASSERT_TRUE(copied);
    EXPECT_EQ(json(*copied), evaluate("document.getElementById('details-line').textContent"));
    // The address is cut just before the token, so the part up to and including the parameter's
    // equals sign must have been copied, while the next check rules out the token itself.
    EXPECT_NE(copied->find(joinAddress().substr(0, joinAddress().find(std::string(kToken)))),
              std::string::npos)
        << *copied;
    EXPECT_EQ(copied->find(std::string(kToken)), std::string::npos) << *copied;
}

TEST_F(ViewControllerTest, comesBackFromALostWebProcess) {
    // Uses html() and not joinPage(), so the page does not stop the monitor, whose good probe can
    // bring the join page back.
    servePage(kServer, "/vc/join", html("join"));
    openWindow();
    ASSERT_TRUE(waitForAddress(joinAddress())) << shownAddress();

    webkit_web_view_terminate_web_process(controller_->webView());
    // The no-internet page is a passing stage here, so it is awaited first; the service is up, and
    // the join page follows without any help from the test.
    EXPECT_TRUE(waitForLocalPage("NoInternetPage.html")) << shownAddress();
    EXPECT_TRUE(waitForAddress(joinAddress())) << shownAddress();
}

}  // namespace
