#include <glib-unix.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "Preferences.h"
#include "Utils.h"

namespace {

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // Launch arguments are a layer of the preferences ("-DC eu"), so the
    // configuration is read through the preferences like any other value.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    platform::Preferences::installStandard(platform::Preferences::create(
        platform::PreferenceLayers::forDomain(Utils::preferencesDomain(), std::move(arguments))));

    // The signal sources go in before start-up, which may block for up to a
    // minute on the custom-domain request: a stop asked for meanwhile then
    // ends the process through the loop, with its log lines flushed, instead
    // of killing it with them still buffered.
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                  &g_main_loop_unref);
    g_unix_signal_add(SIGINT, quitLoop, loop.get());
    g_unix_signal_add(SIGTERM, quitLoop, loop.get());

    AppDelegate delegate;
    delegate.awakeFromNib();

    // The main window arrives with the web front end; until then the process
    // keeps its log tick running until it is asked to stop.
    g_main_loop_run(loop.get());
    return 0;
}
