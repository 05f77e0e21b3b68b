#include "ViewController.h"

#include <glib.h>
#include <jsc/jsc.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApiHandler.h"
#include "Bundle.h"
#include "GLibHolders.h"
#include "JoinPageAddress.h"
#include "Log.h"
#include "NavigationPolicy.h"
#include "Paths.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "RuvoAppUpgrader.h"
#include "SessionDetails.h"
#include "UrlOpener.h"
#include "Utils.h"
#include "WebEngine.h"

namespace {

// The engine has no time-out of its own for a request; this stands in for
// the join page request's.
constexpr guint kJoinPageTimeoutMilliseconds = 10'000;

constexpr const char* kMisconfigurationPage = "MisconfigurationPage.html";
constexpr const char* kNoInternetPage = "NoInternetPage.html";
// The name that script errors give as the place of the failing line.
constexpr const char* kScriptSource = "native-reply";

void printLine(std::string_view routine, std::string_view text) {
    platform::Log::printLine(std::string(routine) + " : " + std::string(text));
}

// The default, persistent website data: cookies, local storage and the HTTP
// cache outlive the run, under the user's data and cache folders for the
// application's identifier. One session serves every web view of the
// process, as one data store would.
WebKitNetworkSession* persistentNetworkSession() {
    static WebKitNetworkSession* const session = [] {
        const std::string domain = Utils::preferencesDomain();
        const auto data = platform::Paths::libraryFolder() / domain;
        const auto cache = platform::Paths::cacheHome() / domain;
        return webkit_network_session_new(data.c_str(), cache.c_str());
    }();
    return session;
}

std::string certificateErrorsText(GTlsCertificateFlags errors) {
    static constexpr std::pair<GTlsCertificateFlags, const char*> kNames[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown CA"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "bad identity"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid"},
        {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "generic error"},
    };
    std::string text;
    for (const auto& [flag, name] : kNames) {
        if ((errors & flag) != 0) {
            text += (text.empty() ? "" : ", ") + std::string(name);
        }
    }
    return text.empty() ? "untrusted certificate" : text;
}

NavigationPolicy::NavigationType navigationTypeOf(WebKitNavigationType type) {
    using NavigationPolicy::NavigationType;
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            return NavigationType::LinkActivated;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            return NavigationType::FormSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return NavigationType::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            return NavigationType::Reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return NavigationType::FormResubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER:
            break;
    }
    return NavigationType::Other;
}

// The posted value as JSON; undefined, and anything JSON cannot hold, as null.
nlohmann::json bodyOf(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value)) {
        return nullptr;
    }
    const platform::GTextHolder text(jsc_value_to_json(value, 0));
    if (!text) {
        return nullptr;
    }
    auto body = nlohmann::json::parse(text.get(), nullptr, false);
    return body.is_discarded() ? nlohmann::json(nullptr) : body;
}

// A deep link may carry a session key in its query or fragment, so only the
// part before them is written out.
std::string deepLinkForLog(const std::string& address) {
    const auto end = address.find_first_of("?#");
    if (end == std::string::npos) {
        return address;
    }
    return address.substr(0, end) + address[end] + std::string(platform::kRedactionMask);
}

// Loads that end without the page failing: a load the controller (or the
// page) replaced with a newer one, or stopped, is reported as cancelled, and
// a response handed elsewhere (a download) as interrupted by policy.
// Treating them as failures would make every retry, which the no-internet
// page replaces at once, fail again and retry without end.
bool endedWithoutFailing(const GError* error) {
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR,
                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

GtkWindow* windowOf(GtkWidget* widget) {
    GtkRoot* root = gtk_widget_get_root(widget);
    return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

}  // namespace

struct ViewController::Impl {
    struct MessageRoute {
        Impl* impl;
        std::string name;
    };

    platform::GObjectHolder<GtkWidget> view;
    platform::GObjectHolder<WebKitUserContentManager> contentManager;
    platform::GObjectHolder<WebKitWebView> webView;
    std::vector<std::unique_ptr<MessageRoute>> routes;
    std::vector<gulong> routeHandlers;

    // The address of the page the main frame shows. The web view's own "uri"
    // names a load that the application starts as soon as it starts, while
    // the page that posts a message is still the previous one; a message must
    // be judged by the page that sent it, so the address is taken when a load
    // commits. Navigations within the document (history.pushState,
    // fragments) keep the origin and are not followed.
    std::string committedAddress;
    guint joinPageTimeout = 0;
    // A new-window request that was already decided as the navigation it is
    // and that now loads in this view, where it reaches the decision again
    // as one the application started.
    std::optional<std::string> decidedNewWindowAddress;
    std::optional<std::filesystem::path> localPagesFolder;

    ~Impl() {
        cancelJoinPageTimeout();
        if (webView) {
            g_signal_handlers_disconnect_by_data(webView.get(), this);
        }
        for (const gulong handler : routeHandlers) {
            g_signal_handler_disconnect(contentManager.get(), handler);
        }
    }

    void cancelJoinPageTimeout() {
        if (joinPageTimeout != 0) {
            g_source_remove(joinPageTimeout);
            joinPageTimeout = 0;
        }
    }

    void loadJoinPageRequest(const std::string& address) {
        NativeMessageHandler::shared().trustJoinPageAddress(address);
        // The engine has no per-request cache policy: its HTTP cache serves
        // the page as the response headers allow, and the network otherwise.
        const platform::GObjectHolder<WebKitURIRequest> request(
            webkit_uri_request_new(address.c_str()));
        webkit_web_view_load_request(webView.get(), request.get());
        cancelJoinPageTimeout();
        joinPageTimeout =
            g_timeout_add(kJoinPageTimeoutMilliseconds, &Impl::onJoinPageTimeout, this);
    }

    void loadLocalPage(const char* name) {
        if (!webView) {
            return;
        }
        std::optional<std::filesystem::path> folder = localPagesFolder;
        if (!folder) {
            if (const auto bundle = platform::Bundle::main()) {
                folder = bundle->resourcesPath();
            }
        }
        std::error_code error;
        if (!folder || !std::filesystem::is_regular_file(*folder / name, error)) {
            return;
        }
        const platform::GTextHolder address(
            g_filename_to_uri((*folder / name).c_str(), nullptr, nullptr));
        if (!address) {
            return;
        }
        cancelJoinPageTimeout();
        webkit_web_view_load_uri(webView.get(), address.get());
    }

    void loadMisconfigurationPage() { loadLocalPage(kMisconfigurationPage); }
    void loadStaticNoInternetPage() { loadLocalPage(kNoInternetPage); }

    void loadJoinPageURl() {
        if (!JoinPage::isWebServerConfigured()) {
            printLine("loadJoinPageURl()",
                      "webServerName is null or empty — showing misconfiguration page.");
            loadMisconfigurationPage();
            return;
        }
        const std::string address = JoinPage::address();
        if (!JoinPage::isParsableAddress(address)) {
            loadMisconfigurationPage();
            return;
        }
        loadJoinPageRequest(address);
    }

    void handleWebViewError() {
        if (!JoinPage::isWebServerConfigured()) {
            printLine("handleWebViewError(_:)",
                      "webServerName is null or empty — showing "
                      "misconfiguration page instead of retrying.");
            loadMisconfigurationPage();
            return;
        }
        const std::string address = JoinPage::address();
        if (SessionDetails::getInstance().pellarToken()) {
            if (!JoinPage::isParsableAddress(address)) {
                printLine("handleWebViewError(_:)",
                          "Invalid URL Given For Running Network Monitor: " +
                              JoinPage::redactedAddress());
                loadMisconfigurationPage();
                return;
            }
            loadJoinPageRequest(address);
        }
        loadStaticNoInternetPage();
        NetworkMonitor::shared().startMonitoringReachability(address);
        platform::Log::printLine("URL NetTest : " + JoinPage::redactedAddress());
    }

    void handleDeepLink(const std::string& address) {
        printLine("handleDeepLink(_:)", "Handling deep link: " + deepLinkForLog(address));
        static_cast<void>(platform::UrlOpener::standard().openUrl(address));
    }

    // True when the navigation may go ahead.
    bool decideNavigation(WebKitNavigationAction* action) {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        const std::optional<std::string> address =
            uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
        const auto type = navigationTypeOf(webkit_navigation_action_get_navigation_type(action));

        const auto decided = std::exchange(decidedNewWindowAddress, std::nullopt);
        if (type == NavigationPolicy::NavigationType::Other && address && address == decided) {
            return true;
        }
        // The engine does not say which frame started a navigation. Every
        // navigation started by script or by the application is taken to
        // come from the main frame: those may only reach the web server and
        // the local pages, so no script, whichever frame runs it, can send
        // the window to another host or hand a deep link to the desktop.
        // Frames inside the page reach this decision too (the engine asks for
        // every frame), so an embedded frame may only show the web server's
        // own addresses.
        switch (NavigationPolicy::decide({type, true, address}, JoinPage::isWebServerConfigured(),
                                         SessionDetails::getInstance().webServerName())) {
            case NavigationPolicy::Decision::Allow:
                return true;
            case NavigationPolicy::Decision::OpenOnDesktopAndCancel:
                handleDeepLink(*address);
                return false;
            case NavigationPolicy::Decision::Cancel:
                break;
        }
        return false;
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE;
        }
        auto* impl = static_cast<Impl*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (impl->decideNavigation(action)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // A page that asks for a new window or tab gets its address in this
    // view; the application never makes a second web view.
    static GtkWidget* onCreate(WebKitWebView* webView, WebKitNavigationAction* action,
                               gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        // Copied at once: the request rebuilds, and frees, its text at each
        // call.
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        const std::optional<std::string> address =
            uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
        if (address && impl->decideNavigation(action)) {
            impl->decidedNewWindowAddress = address;
            webkit_web_view_load_request(webView, request);
        }
        return nullptr;
    }

    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) {
            return;
        }
        auto* impl = static_cast<Impl*>(data);
        const char* uri = webkit_web_view_get_uri(webView);
        impl->committedAddress = uri != nullptr ? uri : "";
        impl->cancelJoinPageTimeout();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, const char*, GError* error,
                                 gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (!endedWithoutFailing(error)) {
            impl->cancelJoinPageTimeout();
            if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) {
                printLine("webView(_:didFail:withError:)",
                          std::string("Page failed to load with error: ") + error->message);
            }
            impl->handleWebViewError();
        }
        // Handled here: the engine's own error page would replace the page
        // this controller chose.
        return TRUE;
    }

    // An untrusted certificate is never accepted. Left unhandled, the load
    // goes on to fail, and that failure is handled like any other.
    static gboolean onLoadFailedWithTlsErrors(WebKitWebView*, const char*, GTlsCertificate*,
                                              GTlsCertificateFlags errors, gpointer) {
        printLine("webView(_:didReceive:completionHandler:)",
                  "Server trust evaluation failed: " + certificateErrorsText(errors));
        return FALSE;
    }

    // Without its web process the view stays blank for good. The process
    // is gone whatever the reason (a crash, the memory limit), so the page
    // is lost like a failed load and recovers the same way: a retry, the
    // no-internet page and the monitor, which brings the join page back. A
    // page that kills its process each time therefore comes back at the
    // monitor's pace, not in a tight loop.
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
        printLine("webProcessTerminated(_:)",
                  reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                      ? "The web content process exceeded its memory limit."
                      : "The web content process ended.");
        static_cast<Impl*>(data)->handleWebViewError();
    }

    // A join page request that has not committed after the time-out is
    // stopped and handled as a failed load. The stop itself is reported as a
    // cancellation, which is not handled again.
    static gboolean onJoinPageTimeout(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->joinPageTimeout = 0;
        webkit_web_view_stop_loading(impl->webView.get());
        impl->handleWebViewError();
        return G_SOURCE_REMOVE;
    }

    static void onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        const auto* route = static_cast<const MessageRoute*>(data);
        NativeMessageHandler::shared().handleMessageFromWebView(
            BridgeMessage{route->name, bodyOf(value), route->impl->committedAddress});
    }

    static void onEvaluated(GObject* source, GAsyncResult* result, gpointer) {
        GError* rawError = nullptr;
        const platform::GObjectHolder<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &rawError));
        const platform::GErrorHolder error(rawError);
        if (error) {
            platform::Log::printLine(
                "executeJavaScript(_:)Error sending message to webView: " +
                platform::redactedWithin(error->message,
                                         SessionDetails::getInstance().pellarToken()));
        }
    }
};

std::shared_ptr<ViewController> ViewController::create(GtkWindow* window) {
    return std::shared_ptr<ViewController>(new ViewController(window));
}

// The window is the view's root once the application makes the view its
// child; the controller finds it from the view whenever it needs it.
ViewController::ViewController(GtkWindow* /*window*/) : impl_(std::make_unique<Impl>()) {
    GtkWidget* overlay = gtk_overlay_new();
    // Holds the layout's place, and the window's size, until the web view
    // exists; the web view then covers it.
    GtkWidget* placeholder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(placeholder, TRUE);
    gtk_widget_set_vexpand(placeholder, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(overlay), placeholder);
    impl_->view.reset(GTK_WIDGET(g_object_ref_sink(overlay)));
}

ViewController::~ViewController() = default;

GtkWidget* ViewController::view() const {
    return impl_->view.get();
}

WebKitWebView* ViewController::webView() const {
    return impl_->webView.get();
}

void ViewController::setLocalPagesFolder(std::filesystem::path folder) {
    NativeMessageHandler::shared().setLocalPagesFolder(folder);
    impl_->localPagesFolder = std::move(folder);
}

void ViewController::viewDidLoad() {
    Impl& impl = *impl_;
    if (impl.webView) {
        return;
    }

    impl.contentManager.reset(webkit_user_content_manager_new());
    for (const std::string_view name : NativeMessageHandler::registeredMessageNames()) {
        auto route =
            std::make_unique<Impl::MessageRoute>(Impl::MessageRoute{&impl, std::string(name)});
        webkit_user_content_manager_register_script_message_handler(impl.contentManager.get(),
                                                                    route->name.c_str(), nullptr);
        const std::string signal = "script-message-received::" + route->name;
        impl.routeHandlers.push_back(g_signal_connect(impl.contentManager.get(), signal.c_str(),
                                                      G_CALLBACK(&Impl::onScriptMessage),
                                                      route.get()));
        impl.routes.push_back(std::move(route));
    }

    auto& preferences = platform::Preferences::standard();
    const auto stored = preferences.objectForKey("WindowTitle");
    const std::string* storedTitle = stored ? stored->get<std::string>() : nullptr;
    GtkWindow* window = windowOf(impl.view.get());
    if (storedTitle) {
        if (window) {
            gtk_window_set_title(window, storedTitle->c_str());
        }
    } else {
        std::optional<platform::PlistValue> title;
        if (window) {
            gtk_window_set_title(window,
                                 std::string(NativeMessageHandler::kDefaultWindowTitle).c_str());
            if (const char* shown = gtk_window_get_title(window)) {
                title = platform::PlistValue(std::string(shown));
            }
        }
        preferences.setValue("WindowTitle", title, platform::Preferences::Level::User);
        preferences.synchronize(platform::Preferences::Level::User);
    }

    impl.webView.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", persistentNetworkSession(),
                     "user-content-manager", impl.contentManager.get(), nullptr))));
    WebKitWebView* webView = impl.webView.get();
    g_signal_connect(webView, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), &impl);
    g_signal_connect(webView, "create", G_CALLBACK(&Impl::onCreate), &impl);
    g_signal_connect(webView, "load-changed", G_CALLBACK(&Impl::onLoadChanged), &impl);
    g_signal_connect(webView, "load-failed", G_CALLBACK(&Impl::onLoadFailed), &impl);
    g_signal_connect(webView, "load-failed-with-tls-errors",
                     G_CALLBACK(&Impl::onLoadFailedWithTlsErrors), &impl);
    g_signal_connect(webView, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated),
                     &impl);
    gtk_widget_set_hexpand(GTK_WIDGET(webView), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView), TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(impl.view.get()), GTK_WIDGET(webView));
    gtk_widget_grab_focus(GTK_WIDGET(webView));
    WebEngine::configure(webView);

    NativeMessageHandler::shared().setNativeMessageHandlerDelegate(weak_from_this());

    if (JoinPage::isWebServerConfigured()) {
        NetworkMonitor::shared().setNetworkMonitorDelegate(weak_from_this());
        impl.loadJoinPageURl();
        NetworkMonitor::shared().startMonitoringReachability(JoinPage::address());
    } else {
        printLine("viewDidLoad()",
                  "################ Critical ################\n webServerName is "
                  "null or empty — Application is not configured correctly.");
        impl.loadMisconfigurationPage();
    }
}

void ViewController::executeJavaScript(const std::string& script) {
    if (!impl_->webView) {
        return;
    }
    // Without a source address of its own, an error would name the page's
    // address, deployment token included.
    webkit_web_view_evaluate_javascript(impl_->webView.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, kScriptSource,
                                        nullptr, &Impl::onEvaluated, nullptr);
}

void ViewController::reload() {
    if (impl_->webView) {
        webkit_web_view_reload(impl_->webView.get());
    }
}

void ViewController::updateWindowTitle(const std::string& title) {
    if (GtkWindow* window = windowOf(impl_->view.get())) {
        gtk_window_set_title(window, title.c_str());
    }
}

void ViewController::didRestoreConnection() {
    if (!JoinPage::isWebServerConfigured()) {
        impl_->loadMisconfigurationPage();
        return;
    }
    RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();
    ApiHandler::getInstance().checkPellarUpdateWithCompletion([](bool answered) {
        if (answered) {
            printLine("didRestoreConnection()", "Updateing webview since the network is restored.");
        }
    });
    impl_->loadJoinPageURl();
}

void ViewController::didFailedToConnect() {
    if (JoinPage::isWebServerConfigured()) {
        impl_->loadStaticNoInternetPage();
    } else {
        impl_->loadMisconfigurationPage();
    }
}
