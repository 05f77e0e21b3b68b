#include "WebEngine.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "Bundle.h"
#include "Format.h"
#include "Paths.h"
#include "PrivateFile.h"
#include "TlsSettings.h"

namespace WebEngine {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTlsFloorResource = "tls-floor.conf";
constexpr const char* kTlsSettingsVariable = "GNUTLS_SYSTEM_PRIORITY_FILE";
// Where the TLS library looks when the variable is unset.
constexpr const char* kSystemTlsSettings = "/etc/gnutls/config";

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

// The web view's caret blinks for as long as a field has focus, and the join
// page focuses its key field: each blink repaints the window, which keeps an
// otherwise idle window at 4 to 5% of a core with software rendering (14%
// with GL) against 0.1% without it. GTK's own rule would stop the cursor
// after gtk-cursor-blink-timeout, but the engine does not follow that
// setting's change reliably: depending on where in the blink cycle the
// change lands, the web process, both IPC queues and the window's frame
// clock go on producing frames at 2.4 to 3% of a core for good. A caret that
// is steady from the start costs nothing and still shows where the customer
// types. The setting is the process's, so it comes back when the view goes.
class SteadyCaret {
public:
    static void attach(WebKitWebView* webView) {
        GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(webView));
        gboolean blinks = FALSE;
        g_object_get(settings, "gtk-cursor-blink", &blinks, nullptr);
        if (!blinks) {
            return;
        }
        g_object_set(settings, "gtk-cursor-blink", FALSE, nullptr);
        g_object_set_data_full(G_OBJECT(webView), "ruvo-steady-caret", g_object_ref(settings),
                               [](gpointer data) {
                                   g_object_set(data, "gtk-cursor-blink", TRUE, nullptr);
                                   g_object_unref(data);
                               });
    }
};

// At most `limit` + 1 bytes of the file, so that a larger one shows; absent
// when it cannot be read, which the library treats as no file at all.
std::optional<std::string> readUpTo(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The web engine has no setting for the lowest TLS version: its network
// process takes the TLS library's settings, TLS 1.0 and 1.1 among them. The
// library reads its system-wide settings from the file the variable names,
// and the network process inherits the environment, so the variable names
// the bundle's floor, or a private file that holds the administrator's own
// settings with the floor laid over them. The floor wins over any other
// choice, since the join page's address carries the deployment token. The
// lines say why an administrator's settings could not be kept.
std::vector<std::string> tlsSettingsLines() {
    const auto bundle = platform::Bundle::main();
    if (!bundle) {
        return {};
    }
    const fs::path floorFile = bundle->resourcesPath() / kTlsFloorResource;
    const auto floor = readUpTo(floorFile, TlsSettings::kMaximumBytes);
    if (!floor) {
        return {};
    }
    const fs::path folder = platform::Paths::runtimeFolder();
    const fs::path layeredFile = folder / (std::string(RUVO_APP_ID) + ".gnutls.conf");
    // A copy started from this one inherits the variable, naming one of ours.
    const char* given = std::getenv(kTlsSettingsVariable);
    const fs::path administratorsFile =
        given != nullptr && *given != '\0' && given != floorFile && given != layeredFile
            ? fs::path(given)
            : fs::path(kSystemTlsSettings);
    setenv(kTlsSettingsVariable, floorFile.c_str(), 1);
    const auto administrators = readUpTo(administratorsFile, TlsSettings::kMaximumBytes);
    if (!administrators) {
        return {};
    }
    const std::string shown = platform::quotedForLog(administratorsFile.string());
    const auto text = TlsSettings::layered(*administrators, *floor);
    if (!text) {
        return {"main() : The TLS settings in " + shown +
                " cannot be combined with the web view's TLS floor; the web view uses the floor "
                "alone"};
    }
    if (!platform::createFoldersWithMode(folder, 0700) ||
        !platform::replaceFileAtomically(layeredFile, *text, 0600)) {
        return {"main() : The web view's TLS settings cannot be written to " +
                platform::quotedForLog(layeredFile.string()) + "; it uses its TLS floor without " +
                shown};
    }
    setenv(kTlsSettingsVariable, layeredFile.c_str(), 1);
    return {};
}

}  // namespace

std::vector<std::string> prepare() {
    // GTK reads its renderer from the environment when the first window is
    // realised; a renderer the user chose stays.
    if (hasOnlySoftwareGl() && !isSet("GSK_RENDERER")) {
        setenv("GSK_RENDERER", "cairo", 0);
    }
    return tlsSettingsLines();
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
    SteadyCaret::attach(webView);
}

}  // namespace WebEngine
