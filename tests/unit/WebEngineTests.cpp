/*
 * Runs WebEngine::prepare and WebEngine::configure under chosen environment variables and reads
 * back what they decided: the GSK renderer, the web view's acceleration policy, and GTK's
 * scrollbar and cursor settings. The checks run inside runInFreshProcess, because environment, GTK
 * initialisation and GTK settings belong to a whole process and would carry over from case to
 * case. Each helper sets up its surroundings before the call under test and reads the result
 * afterwards. Tests that need a view are skipped without a display.
 */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <glob.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "FreshProcess.h"
#include "WebEngine.h"

namespace {

using Environment = std::vector<std::pair<const char*, const char*>>;

// Clears the variables these tests depend on before setting the given ones, so a value from the
// developer's own session cannot decide a result.
void setEnvironment(const Environment& environment) {
    for (const char* name :
         {"GSK_RENDERER", "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_COMPOSITING_MODE",
          "WEBKIT_FORCE_COMPOSITING_MODE", "GTK_OVERLAY_SCROLLING"}) {
        unsetenv(name);
    }
    for (const auto& [name, value] : environment) {
        setenv(name, value, 1);
    }
}

// The choice made by prepare() is visible only as GSK_RENDERER. A missing variable becomes
// "(unset)", since a std::string cannot be built from a null pointer.
std::string rendererAfterPrepare(const Environment& environment) {
    setEnvironment(environment);
    WebEngine::prepare();
    const char* renderer = std::getenv("GSK_RENDERER");
    return renderer == nullptr ? "(unset)" : renderer;
}

// glob returns 0 only when something matched; finding nothing is one of its nonzero results. The
// zeroed struct can be passed to globfree in either case.
bool machineHasRenderNode() {
    glob_t nodes{};
    const bool found = glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0;
    globfree(&nodes);
    return found;
}

TEST(WebEngineTests, choosesCairoOnlyWhereGlIsSoftwareAndTheUserChoseNothing) {
    struct Case {
        Environment environment;
        std::string expected;
    };
    // The first case shows the fallback to cairo. The other two add a renderer chosen by the user,
    // which must be left unchanged although GL is still software.
    const std::vector<Case> cases{
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, "cairo"},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GSK_RENDERER", "gl"}}, "gl"},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GSK_RENDERER", "ngl"}}, "ngl"},
    };
    for (const auto& c : cases) {
        runInFreshProcess([&] { EXPECT_EQ(rendererAfterPrepare(c.environment), c.expected); });
    }
}

TEST(WebEngineTests, treatsAMachineWithoutRenderNodeAsSoftwareOnly) {
    if (machineHasRenderNode()) {
        GTEST_SKIP() << "this machine has a GPU render node";
    }
    // With an empty environment nothing asks for software GL, so the missing render node is the
    // only thing that can lead to cairo.
    runInFreshProcess([] { EXPECT_EQ(rendererAfterPrepare({}), "cairo"); });
}

WebKitHardwareAccelerationPolicy policyAfterConfigure(const Environment& environment) {
    setEnvironment(environment);
    // gtk_init_check reports a missing display by its result, where gtk_init would end the
    // process.
    if (!gtk_init_check()) {
        ADD_FAILURE() << "no display; run under scripts/with-display.sh";
        return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    }
    GtkWidget* view = webkit_web_view_new();
    // A new widget starts with a floating reference. Sinking it gives this function a reference of
    // its own to release below.
    g_object_ref_sink(view);
    WebEngine::configure(WEBKIT_WEB_VIEW(view));
    // Has to be read before the view is released, because the settings object is borrowed from the
    // view.
    const auto policy = webkit_settings_get_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
    g_object_unref(view);
    return policy;
}

TEST(WebEngineTests, turnsCompositingOffOnSoftwareGlUnlessTheUserChoseCompositing) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display; run under scripts/with-display.sh";
    }
    runInFreshProcess([] {
        EXPECT_EQ(policyAfterConfigure({{"LIBGL_ALWAYS_SOFTWARE", "1"}}),
                  WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    });
    // Setting either variable counts as the user's choice, so configure() must then leave the
    // policy alone. The expected value comes from fresh WebKit settings, which keeps the test
    // independent of the default of the installed library.
    for (const char* choice :
         {"WEBKIT_FORCE_COMPOSITING_MODE", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        runInFreshProcess([&] {
            const auto policy =
                policyAfterConfigure({{"LIBGL_ALWAYS_SOFTWARE", "1"}, {choice, "1"}});
            WebKitSettings* defaults = webkit_settings_new();
            EXPECT_EQ(policy, webkit_settings_get_hardware_acceleration_policy(defaults)) << choice;
            g_object_unref(defaults);
        });
    }
}

// Whether GTK's overlay scrollbars are on after configure().
bool overlayScrollingAfterConfigure(const Environment& environment) {
    setEnvironment(environment);
    if (!gtk_init_check()) {
        ADD_FAILURE() << "no display; run under scripts/with-display.sh";
        return true;
    }
    GtkWidget* view = webkit_web_view_new();
    g_object_ref_sink(view);
    WebEngine::configure(WEBKIT_WEB_VIEW(view));
    // Starts as TRUE, so if the property could not be read, the test that expects overlay
    // scrolling to be off would fail.
    gboolean overlay = TRUE;
    g_object_get(gtk_widget_get_settings(view), "gtk-overlay-scrolling", &overlay, nullptr);
    g_object_unref(view);
    return overlay != FALSE;
}

TEST(WebEngineTests, keepsScrollbarsStillOnSoftwareGlUnlessTheUserChose) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display; run under scripts/with-display.sh";
    }
    runInFreshProcess([] {
        EXPECT_FALSE(overlayScrollingAfterConfigure({{"LIBGL_ALWAYS_SOFTWARE", "1"}}));
    });
    runInFreshProcess([] {
        EXPECT_TRUE(overlayScrollingAfterConfigure(
            {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GTK_OVERLAY_SCROLLING", "1"}}));
    });
}

// Needs GTK to be initialised with a display, since without one there are no default settings to
// read.
bool cursorBlinks() {
    gboolean blinks = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blinks, nullptr);
    return blinks;
}

// A configured web view, owned by the caller, with GTK's cursor blinking as
// given; null without a display.
GtkWidget* viewConfiguredWithBlinking(bool blinking) {
    if (!gtk_init_check()) {
        return nullptr;
    }
    // Set before configure() runs, so it stands for the user's own preference.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", blinking ? TRUE : FALSE, nullptr);
    GtkWidget* view = webkit_web_view_new();
    g_object_ref_sink(view);
    WebEngine::configure(WEBKIT_WEB_VIEW(view));
    return view;
}

// The caret of the page's focused field is steady from the view's first load
// on, and blinks again once the view is gone; a user who turned blinking off
// keeps it off.
TEST(WebEngineTests, keepsTheCaretSteadyWhileTheViewLives) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display; run under scripts/with-display.sh";
    }
    runInFreshProcess([] {
        GtkWidget* view = viewConfiguredWithBlinking(true);
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(cursorBlinks());
        // Gives up the reference taken by the helper, which ends the view. The blinking that
        // configure() had turned off must then come back.
        g_object_unref(view);
        EXPECT_TRUE(cursorBlinks());
    });
    runInFreshProcess([] {
        GtkWidget* view = viewConfiguredWithBlinking(false);
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(cursorBlinks());
        g_object_unref(view);
        // What returns is the earlier value and not simply TRUE, so a user's steady cursor stays
        // steady.
        EXPECT_FALSE(cursorBlinks());
    });
}

}  // namespace
