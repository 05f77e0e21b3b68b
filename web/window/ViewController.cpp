#include "ViewController.h"

#include <glib.h>
#include <jsc/jsc.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "GLibHolders.h"
#include "LocalPageTexts.h"
#include "Log.h"
#include "MainContext.h"
#include "NavigationPolicy.h"
#include "NoDestructor.h"
#include "PageFlow.h"
#include "Paths.h"
#include "Services.h"
#include "SessionDetails.h"
#include "Utils.h"
#include "WebEngine.h"

namespace {

// The name that script errors give as the place of the failing line.
constexpr const char* kScriptSource = "native-reply";

// How often a join page that the engine gave up on its own is asked for
// again before its failure is handled like any other.
constexpr int kJoinPageReissueLimit = 2;

// The default, persistent website data: cookies, local storage and the HTTP
// cache outlive the run, under the user's data and cache folders for the
// application's identifier. One session serves every web view of the
// process, as one data store would.
// The session is released when the engine is stopped: with its last web
// view gone, the engine ends the process that writes that data.
platform::GObjectHolder<WebKitNetworkSession>& persistentNetworkSessionHolder() {
    static platform::NoDestructor<platform::GObjectHolder<WebKitNetworkSession>> session;
    return session.get();
}

WebKitNetworkSession* persistentNetworkSession() {
    auto& session = persistentNetworkSessionHolder();
    if (!session) {
        const std::string domain = Utils::preferencesDomain();
        const auto data = platform::Paths::libraryFolder() / domain;
        const auto cache = platform::Paths::cacheHome() / domain;
        session.reset(webkit_network_session_new(data.c_str(), cache.c_str()));
    }
    return session.get();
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

// The page's messages are a few hundred bytes; a larger or deeper one is no
// message of the page's and is handed on as null.
constexpr platform::JsonLimits kMessageBodyLimits{1024 * 1024, 64};

// The posted value as JSON; undefined, and anything JSON cannot hold, as null.
nlohmann::json bodyOf(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value)) {
        return nullptr;
    }
    const platform::GTextHolder text(jsc_value_to_json(value, 0));
    if (!text) {
        return nullptr;
    }
    const std::string_view json(text.get());
    auto body = platform::readBoundedJson(json, kMessageBodyLimits);
    if (body.failure == platform::BoundedJson::Failure::TooLarge ||
        body.failure == platform::BoundedJson::Failure::TooDeep) {
        platform::Log::printLine("userContentController(_:didReceive:) : Message body of " +
                                 std::to_string(json.size()) +
                                 " bytes is larger or deeper than a message is; read as null");
    }
    return body.failure == platform::BoundedJson::Failure::None ? std::move(body.value)
                                                                : nlohmann::json(nullptr);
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

// The engine passes the network library's errors on with their own domains.
ConnectionFailure connectionFailureOf(const GError* error) {
    if (error->domain == G_TLS_ERROR) {
        return ConnectionFailure::UntrustedCertificate;
    }
    if (error->domain == G_RESOLVER_ERROR) {
        return ConnectionFailure::NameNotFound;
    }
    if (error->domain != G_IO_ERROR) {
        return ConnectionFailure::Other;
    }
    switch (error->code) {
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            return ConnectionFailure::NoNetwork;
        // No route to the one host is that host's absence, not the network's.
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_TIMED_OUT:
            return ConnectionFailure::RefusedOrTimedOut;
        case G_IO_ERROR_PROXY_FAILED:
        case G_IO_ERROR_PROXY_AUTH_FAILED:
        case G_IO_ERROR_PROXY_NEED_AUTH:
        case G_IO_ERROR_PROXY_NOT_ALLOWED:
            return ConnectionFailure::Proxy;
        default:
            return ConnectionFailure::Other;
    }
}

GtkWindow* windowOf(GtkWidget* widget) {
    GtkRoot* root = gtk_widget_get_root(widget);
    return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

std::optional<std::string> addressOf(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // Copied at once: the request rebuilds, and frees, its text at each call.
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

// The engine does not say which frame started a navigation. Every navigation
// started by script or by the application is taken to come from the main
// frame: those may only reach the web server and the local pages, so no
// script, whichever frame runs it, can send the window to another host or
// hand a deep link to the desktop. Frames inside the page reach the decision
// too (the engine asks for every frame), so an embedded frame may only show
// the web server's own addresses.
NavigationPolicy::NavigationAction navigationActionOf(WebKitNavigationAction* action) {
    return {navigationTypeOf(webkit_navigation_action_get_navigation_type(action)), true,
            addressOf(action)};
}

}  // namespace

// The toolkit's side of the window: it builds the web view, forwards its
// signals to the page flow and carries out what the flow asks of the view.
struct ViewController::Impl final : PageView {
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
    // The join page the flow asked for last, while it is the one loading,
    // and how often the view has asked for it again on its own.
    std::string joinPageAddress;
    int joinPageReissues = 0;
    platform::MainContextTimer joinPageTimer;
    PageFlow flow;

    explicit Impl(const platform::Services& services)
        : flow({*this, NetworkMonitor::shared(), joinPageTimer, NativeMessageHandler::shared(),
                services.urlOpener, ReconnectionChecks::standard(), services.proxyPane,
                services.preferences}) {}

    ~Impl() override { releaseWebView(); }

    // Leaves the controller without a web view, with nothing of the old one
    // able to call back into it.
    void releaseWebView() {
        joinPageTimer.cancel();
        if (webView) {
            g_signal_handlers_disconnect_by_data(webView.get(), this);
        }
        for (const gulong handler : routeHandlers) {
            g_signal_handler_disconnect(contentManager.get(), handler);
        }
        routeHandlers.clear();
        routes.clear();
        webView.reset();
        contentManager.reset();
        committedAddress.clear();
        joinPageAddress.clear();
    }

    // The engine has no per-request cache policy: its HTTP cache serves the
    // page as the response headers allow, and the network otherwise.
    void loadJoinPage(const std::string& address) override {
        if (!webView) {
            return;
        }
        joinPageAddress = address;
        joinPageReissues = 0;
        requestJoinPage();
    }

    void requestJoinPage() {
        const platform::GObjectHolder<WebKitURIRequest> request(
            webkit_uri_request_new(joinPageAddress.c_str()));
        webkit_web_view_load_request(webView.get(), request.get());
    }

    // The engine opens a connection to the server ahead of each load it is
    // asked for, and a load that starts while that connection is still being
    // set up takes it over. When the server's certificate is refused on it,
    // the refusal goes to the engine's own early request, which reports
    // nothing, and the load ends with the network library's cancellation: no
    // trust failure, and no reason for the no-internet page. A load asked
    // for again mostly gets the server's own answer; a few tries bound it.
    bool reissuedJoinPage(WebKitLoadEvent event, const char* failingAddress, const GError* error) {
        if (event != WEBKIT_LOAD_STARTED || joinPageReissues >= kJoinPageReissueLimit ||
            joinPageAddress.empty() || failingAddress == nullptr ||
            joinPageAddress != failingAddress ||
            !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            return false;
        }
        ++joinPageReissues;
        requestJoinPage();
        return true;
    }

    void loadLocalPage(const std::filesystem::path& file) override {
        if (!webView) {
            return;
        }
        joinPageAddress.clear();
        const platform::GTextHolder address(g_filename_to_uri(file.c_str(), nullptr, nullptr));
        if (address) {
            webkit_web_view_load_uri(webView.get(), address.get());
        }
    }

    void stopLoading() override {
        if (webView) {
            webkit_web_view_stop_loading(webView.get());
        }
    }

    bool setTitle(const std::string& title) override {
        GtkWindow* window = windowOf(view.get());
        if (window == nullptr) {
            return false;
        }
        gtk_window_set_title(window, title.c_str());
        return true;
    }

    void runScript(const std::string& script) override {
        if (webView) {
            webkit_web_view_evaluate_javascript(webView.get(), script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                kScriptSource, nullptr, nullptr, nullptr);
        }
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE;
        }
        auto* impl = static_cast<Impl*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (impl->flow.decidePolicyFor(navigationActionOf(action))) {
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
        if (impl->flow.decideNewWindowFor(navigationActionOf(action))) {
            webkit_web_view_load_request(webView, webkit_navigation_action_get_request(action));
        }
        return nullptr;
    }

    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_FINISHED) {
            impl->flow.didFinishNavigation(impl->committedAddress);
            return;
        }
        if (event != WEBKIT_LOAD_COMMITTED) {
            return;
        }
        const char* uri = webkit_web_view_get_uri(webView);
        impl->committedAddress = uri != nullptr ? uri : "";
        impl->joinPageAddress.clear();
        impl->flow.didCommitNavigation();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, const char* failingAddress,
                                 GError* error, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->reissuedJoinPage(event, failingAddress, error)) {
            return TRUE;
        }
        if (!endedWithoutFailing(error)) {
            const LoadFailure failure{connectionFailureOf(error), error->message};
            if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
                impl->flow.didFailProvisionalNavigation(failure);
            } else {
                impl->flow.didFail(failure);
            }
        }
        // Handled here: the engine's own error page would replace the page
        // the flow chose.
        return TRUE;
    }

    // Left unhandled, so that the load goes on to fail.
    static gboolean onLoadFailedWithTlsErrors(WebKitWebView*, const char*, GTlsCertificate*,
                                              GTlsCertificateFlags errors, gpointer data) {
        static_cast<Impl*>(data)->flow.serverTrustEvaluationFailed(certificateErrorsText(errors));
        return FALSE;
    }

    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
        static_cast<Impl*>(data)->flow.webProcessDidTerminate(
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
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

    void registerMessageNames() {
        contentManager.reset(webkit_user_content_manager_new());
        for (const std::string_view name : NativeMessageHandler::registeredMessageNames()) {
            auto route = std::make_unique<MessageRoute>(MessageRoute{this, std::string(name)});
            webkit_user_content_manager_register_script_message_handler(
                contentManager.get(), route->name.c_str(), nullptr);
            const std::string signal = "script-message-received::" + route->name;
            routeHandlers.push_back(g_signal_connect(contentManager.get(), signal.c_str(),
                                                     G_CALLBACK(&Impl::onScriptMessage),
                                                     route.get()));
            routes.push_back(std::move(route));
        }
        // Only the application's own pages are files: the join page never
        // runs the script.
        const char* const localPagesOnly[] = {"file:///*", nullptr};
        const std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> texts(
            webkit_user_script_new(
                LocalPageTexts::translationScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, localPagesOnly, nullptr),
            &webkit_user_script_unref);
        webkit_user_content_manager_add_script(contentManager.get(), texts.get());
    }

    void buildWebView() {
        webView.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", persistentNetworkSession(),
                         "user-content-manager", contentManager.get(), nullptr))));
        WebKitWebView* shown = webView.get();
        g_signal_connect(shown, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
        g_signal_connect(shown, "create", G_CALLBACK(&Impl::onCreate), this);
        g_signal_connect(shown, "load-changed", G_CALLBACK(&Impl::onLoadChanged), this);
        g_signal_connect(shown, "load-failed", G_CALLBACK(&Impl::onLoadFailed), this);
        g_signal_connect(shown, "load-failed-with-tls-errors",
                         G_CALLBACK(&Impl::onLoadFailedWithTlsErrors), this);
        g_signal_connect(shown, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated),
                         this);
        gtk_widget_set_hexpand(GTK_WIDGET(shown), TRUE);
        gtk_widget_set_vexpand(GTK_WIDGET(shown), TRUE);
        gtk_overlay_add_overlay(GTK_OVERLAY(view.get()), GTK_WIDGET(shown));
        gtk_widget_grab_focus(GTK_WIDGET(shown));
        WebEngine::configure(shown);
    }
};

std::shared_ptr<ViewController> ViewController::create(GtkWindow* window,
                                                       const platform::Services& services) {
    return std::shared_ptr<ViewController>(new ViewController(window, services));
}

// The window is the view's root once the application makes the view its
// child; the controller finds it from the view whenever it needs it.
ViewController::ViewController(GtkWindow* /*window*/, const platform::Services& services)
    : impl_(std::make_unique<Impl>(services)) {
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
    NativeMessageHandler::shared().setLocalPagesFolder(std::move(folder));
}

void ViewController::viewDidLoad() {
    if (impl_->webView) {
        return;
    }
    impl_->registerMessageNames();
    impl_->buildWebView();
    NativeMessageHandler::shared().setNativeMessageHandlerDelegate(weak_from_this());
    impl_->flow.viewDidLoad(weak_from_this());
}

void ViewController::stopWebEngine() {
    Impl& impl = *impl_;
    if (!impl.webView) {
        return;
    }
    NetworkMonitor::shared().stopNetworkMonitoring();
    WebKitWebView* webView = impl.webView.get();
    g_signal_handlers_disconnect_by_data(webView, &impl);
    // A web view that goes keeps its process for a later one otherwise.
    webkit_web_view_terminate_web_process(webView);
    gtk_overlay_remove_overlay(GTK_OVERLAY(impl.view.get()), GTK_WIDGET(webView));
    impl.releaseWebView();
    persistentNetworkSessionHolder().reset();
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
    impl_->setTitle(title);
}

void ViewController::didRestoreConnection() {
    impl_->flow.didRestoreConnection();
}

void ViewController::didFailedToConnect(const FailedConnection& failure) {
    impl_->flow.didFailedToConnect(failure);
}
