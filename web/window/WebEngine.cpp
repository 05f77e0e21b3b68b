#include "WebEngine.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Bundle.h"

namespace WebEngine {

namespace {

constexpr const char* kTlsFloorResource = "tls-floor.conf";

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without a GPU render node that this user may open, every GL context is
// Mesa's software rasteriser, and GL composition costs more than it saves:
// under Xvfb with llvmpipe a bare window with a web view took 1.5 to 1.8 s to
// its page's load with a fresh profile and held 320 to 335 MB of PSS over its
// processes; with GTK's cairo renderer and WebKit's compositing off, 0.8 s
// and 140 to 150 MB.
bool hasOnlySoftwareGl() {
    static const bool softwareOnly = [] {
        if (isSet("LIBGL_ALWAYS_SOFTWARE") &&
            std::strcmp(std::getenv("LIBGL_ALWAYS_SOFTWARE"), "0") != 0) {
            return true;
        }
        glob_t nodes{};
        bool usable = false;
        if (glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
            for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i) {
                usable = access(nodes.gl_pathv[i], R_OK | W_OK) == 0;
            }
        }
        globfree(&nodes);
        return !usable;
    }();
    return softwareOnly;
}

// GTK stops a text cursor blinking once the user has not typed or clicked
// for gtk-cursor-blink-timeout seconds, and the cursor then stays shown. The
// web view's caret blinks for as long as a field has focus, and the join page
// focuses its key field: each blink repaints the window, which kept an
// otherwise idle window at 4 to 5% of a core with software rendering (14%
// with GL) against 0.1% without the caret. This gives the caret GTK's rule,
// through the setting the web engine follows.
class CaretBlinkTimeout {
public:
    static void attach(WebKitWebView* webView) {
        GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(webView));
        gboolean blinks = FALSE;
        int timeoutSeconds = 0;
        g_object_get(settings, "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout",
                     &timeoutSeconds, nullptr);
        // The user's own choice not to blink, or to blink forever, stands.
        if (!blinks || timeoutSeconds <= 0 || timeoutSeconds == G_MAXINT) {
            return;
        }
        auto* self = new CaretBlinkTimeout(settings, static_cast<guint>(timeoutSeconds));
        GtkEventController* input = gtk_event_controller_legacy_new();
        gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
        g_signal_connect(input, "event", G_CALLBACK(onEvent), self);
        gtk_widget_add_controller(GTK_WIDGET(webView), input);
        g_object_set_data_full(G_OBJECT(webView), "ruvo-caret-blink-timeout", self,
                               [](gpointer data) { delete static_cast<CaretBlinkTimeout*>(data); });
        self->restart();
    }

    ~CaretBlinkTimeout() {
        if (timer_ != 0) {
            g_source_remove(timer_);
        }
        setBlinking(true);
        g_object_unref(settings_);
    }

    CaretBlinkTimeout(const CaretBlinkTimeout&) = delete;
    CaretBlinkTimeout& operator=(const CaretBlinkTimeout&) = delete;

private:
    CaretBlinkTimeout(GtkSettings* settings, guint timeoutSeconds)
        : settings_(GTK_SETTINGS(g_object_ref(settings))), timeoutSeconds_(timeoutSeconds) {}

    static gboolean onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
        switch (gdk_event_get_event_type(event)) {
            case GDK_KEY_PRESS:
            case GDK_BUTTON_PRESS:
            case GDK_TOUCH_BEGIN:
                static_cast<CaretBlinkTimeout*>(data)->restart();
                break;
            default:
                break;
        }
        return GDK_EVENT_PROPAGATE;
    }

    void restart() {
        setBlinking(true);
        if (timer_ != 0) {
            g_source_remove(timer_);
        }
        timer_ = g_timeout_add_seconds(
            timeoutSeconds_,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<CaretBlinkTimeout*>(data);
                self->timer_ = 0;
                self->setBlinking(false);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void setBlinking(bool blinking) {
        if (blinking_ != blinking) {
            blinking_ = blinking;
            g_object_set(settings_, "gtk-cursor-blink", blinking ? TRUE : FALSE, nullptr);
        }
    }

    GtkSettings* settings_;
    guint timeoutSeconds_;
    guint timer_ = 0;
    bool blinking_ = true;
};

}  // namespace

void prepare() {
    // GTK reads its renderer from the environment when the first window is
    // realised; a renderer the user chose stays.
    if (hasOnlySoftwareGl() && !isSet("GSK_RENDERER")) {
        setenv("GSK_RENDERER", "cairo", 0);
    }
    // The web engine has no setting for the lowest TLS version: its network
    // process takes GnuTLS's defaults, TLS 1.0 and 1.1 among them. GnuTLS
    // reads its system-wide settings from the file this variable names, and
    // the network process inherits the environment, so the bundle's file
    // disables the old versions there. It replaces any other choice, since
    // the join page's address carries the deployment token.
    if (const auto bundle = platform::Bundle::main()) {
        const auto floor = bundle->resourcesPath() / kTlsFloorResource;
        if (access(floor.c_str(), R_OK) == 0) {
            setenv("GNUTLS_SYSTEM_PRIORITY_FILE", floor.c_str(), 1);
        }
    }
}

void configure(WebKitWebView* webView) {
    // Either variable is the user's own choice about compositing, which WebKit
    // honours by itself; the setting would only contradict it.
    const bool userChoseCompositing =
        isSet("WEBKIT_DISABLE_COMPOSITING_MODE") || isSet("WEBKIT_FORCE_COMPOSITING_MODE");
    if (hasOnlySoftwareGl() && !userChoseCompositing) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webView),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Overlay scrollbars fade in when a page loads or scrolls and fade out
    // again, and without GL composition every step of that animation
    // repaints the whole view: the join page's first seconds cost 2.5 s of
    // CPU for the fade alone. Classic scrollbars stay still. GTK's own
    // variable for the choice stands.
    if (hasOnlySoftwareGl() && !isSet("GTK_OVERLAY_SCROLLING")) {
        g_object_set(gtk_widget_get_settings(GTK_WIDGET(webView)), "gtk-overlay-scrolling", FALSE,
                     nullptr);
    }
    CaretBlinkTimeout::attach(webView);
}

}  // namespace WebEngine
