#include "WebEngine.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace WebEngine {

namespace {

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

}  // namespace

void prepare() {
    // GTK reads its renderer from the environment when the first window is
    // realised; a renderer the user chose stays.
    if (hasOnlySoftwareGl() && !isSet("GSK_RENDERER")) {
        setenv("GSK_RENDERER", "cairo", 0);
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
}

}  // namespace WebEngine
