#include "Application.h"

#include <adwaita.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ApiHandler.h"
#include "AppDelegate.h"
#include "GLibHolders.h"
#include "InstanceLock.h"
#include "Localization.h"
#include "Log.h"
#include "MainMenu.h"
#include "MainWindow.h"
#include "NoDestructor.h"
#include "Paths.h"
#include "ProxyResolver.h"
#include "Services.h"
#include "Utils.h"

namespace {

// Everything the signal handlers share. It is never destroyed: the window,
// its controller and the delegate stay as they are until the process ends,
// while background work may still be running.
struct Shell {
    platform::GObjectHolder<GtkApplication> application;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<MainWindow> mainWindow;
    // The window's primary menu.
    platform::GObjectHolder<GMenu> menu;
    // Set on every quit that must not count as closing the last window.
    bool quitting = false;
    std::vector<std::string> startupLines;
    // Held for the whole run when there is no session bus.
    std::optional<platform::InstanceLock> instanceLock;
};

void quit(Shell& shell) {
    shell.quitting = true;
    g_application_quit(G_APPLICATION(shell.application.get()));
}

void quitActivated(GSimpleAction*, GVariant*, gpointer shell) {
    quit(*static_cast<Shell*>(shell));
}

gboolean quitOnSignal(gpointer shell) {
    quit(*static_cast<Shell*>(shell));
    return G_SOURCE_CONTINUE;
}

void installMenu(Shell& shell) {
    platform::GObjectHolder<GSimpleAction> quitAction(g_simple_action_new("quit", nullptr));
    g_signal_connect(quitAction.get(), "activate", G_CALLBACK(quitActivated), &shell);
    g_action_map_add_action(G_ACTION_MAP(shell.application.get()), G_ACTION(quitAction.get()));

    shell.menu.reset(MainMenu::build());
    shell.delegate->setMainMenu(G_MENU_MODEL(shell.menu.get()));

    const char* const quitAccels[] = {"<Control>q", nullptr};
    const char* const closeAccels[] = {"<Control>w", nullptr};
    const char* const reloadAccels[] = {"<Control>r", "F5", nullptr};
    gtk_application_set_accels_for_action(shell.application.get(), MainMenu::kQuitAction,
                                          quitAccels);
    gtk_application_set_accels_for_action(shell.application.get(), MainMenu::kCloseWindowAction,
                                          closeAccels);
    gtk_application_set_accels_for_action(shell.application.get(), MainMenu::kReloadAction,
                                          reloadAccels);
}

// "startup" runs once, in the primary instance only, after GTK is
// initialised and before any window: loading the main interface (the
// delegate and the menu it finds its uninstall item in), awakeFromNib
// and applicationWillFinishLaunching.
void startup(GApplication*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // GTK takes the direction from the locale's language, which is not the
    // shown one when no catalogue serves it: English words stay left to
    // right under a Hebrew locale.
    gtk_widget_set_default_direction(platform::Localization::isRightToLeft() ? GTK_TEXT_DIR_RTL
                                                                             : GTK_TEXT_DIR_LTR);
    shell.delegate =
        std::make_unique<AppDelegate>(G_APPLICATION(shell.application.get()),
                                      platform::applicationServices(), ApiHandler::getInstance());
    shell.delegate->setQuitHandler([&shell] { quit(shell); });
    installMenu(shell);
    shell.delegate->awakeFromNib();
    for (const std::string& line : std::exchange(shell.startupLines, {})) {
        platform::Log::printLine(line);
    }
    shell.delegate->applicationWillFinishLaunching();
}

// The first "activate" is the end of launching: the main window with its
// controller, then applicationDidFinishLaunching. A later one comes from
// starting the application again, which GApplication forwards here from
// the second process.
void activate(GApplication*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.mainWindow) {
        shell.mainWindow->present();
        return;
    }
    shell.mainWindow = MainWindow::create(shell.application.get(), G_MENU_MODEL(shell.menu.get()));
    shell.delegate->setUninstallWebEngine({[&shell] {
                                               if (shell.mainWindow) {
                                                   shell.mainWindow->stopWebEngine();
                                               }
                                           },
                                           [&shell] {
                                               if (shell.mainWindow) {
                                                   shell.mainWindow->restartWebEngine();
                                               }
                                           }});
    shell.delegate->applicationDidFinishLaunching();
}

gboolean lastWindowClosed(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (!shell.quitting && shell.delegate->applicationShouldTerminateAfterLastWindowClosed()) {
        quit(shell);
    }
    g_application_release(G_APPLICATION(shell.application.get()));
    return G_SOURCE_REMOVE;
}

// GtkApplication quits by itself once its last window is gone; this is the
// point where the delegate is asked whether to terminate. The question is
// asked from an idle callback, so the window has finished going away (and
// left the screen) before a staged update is copied into place, and the
// application is held meanwhile so the loop waits for the answer.
void windowRemoved(GtkApplication* application, GtkWindow*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.quitting || gtk_application_get_windows(application) != nullptr) {
        return;
    }
    g_application_hold(G_APPLICATION(application));
    g_idle_add(lastWindowClosed, &shell);
}

// "shutdown" is applicationWillTerminate, on every way out of the loop.
void shutdown(GApplication*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.quitting = true;
    if (shell.delegate) {
        shell.delegate->applicationWillTerminate();
    }
    platform::Log::withStreamsLocked([] { std::fflush(nullptr); });
}

// The session bus, or null without one; GApplication goes on to use the
// same connection.
platform::GObjectHolder<GDBusConnection> sessionBus() {
    GError* rawError = nullptr;
    platform::GObjectHolder<GDBusConnection> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
    const platform::GErrorHolder error(rawError);
    return bus;
}

// Whether a copy already holds the application's name on the bus, which is
// how GApplication finds it to hand it the start.
bool copyRunsOn(GDBusConnection* bus) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", RUVO_APP_ID), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (answer != nullptr) {
        g_variant_get(answer, "(b)", &owned);
        g_variant_unref(answer);
    }
    return owned != FALSE;
}

}  // namespace

namespace Application {

int run(const char* programName, std::vector<std::string> startupLines) {
    static platform::NoDestructor<Shell> holder;
    Shell& shell = holder.get();
    shell.startupLines = std::move(startupLines);
    // GApplication finds a running copy over the session bus and hands it
    // the start; without a bus it would bring up a second window. A lock in
    // the runtime folder then keeps one copy per user. When the lock cannot
    // be made at all the application runs anyway.
    const platform::GObjectHolder<GDBusConnection> bus = sessionBus();
    if (!bus) {
        auto lock = platform::InstanceLock::acquire(platform::Paths::runtimeFolder() /
                                                    (std::string(RUVO_APP_ID) + ".lock"));
        if (lock) {
            shell.instanceLock.emplace(std::move(*lock));
        } else if (lock.error().errorNumber() == EWOULDBLOCK) {
            std::fprintf(stderr, "%s is already running.\n", RUVO_APP_NAME);
            return 0;
        }
    }
    // Start-up waits for the custom-domain answer before the window exists;
    // sent now, it travels while the toolkit starts. A second start only
    // hands itself over to the running copy and asks nothing.
    if (!bus || !copyRunsOn(bus.get())) {
        // Before the request's thread asks for its proxy: see prepare().
        platform::ProxyResolver::prepare();
        Utils::prefetchCustomDomain(platform::applicationServices());
    }

    // libadwaita's application follows the desktop's light or dark style
    // and gives the window and its dialogs the desktop's own widgets.
    shell.application.reset(
        GTK_APPLICATION(adw_application_new(RUVO_APP_ID, G_APPLICATION_DEFAULT_FLAGS)));
    g_signal_connect(shell.application.get(), "startup", G_CALLBACK(startup), &shell);
    g_signal_connect(shell.application.get(), "activate", G_CALLBACK(activate), &shell);
    g_signal_connect(shell.application.get(), "window-removed", G_CALLBACK(windowRemoved), &shell);
    g_signal_connect(shell.application.get(), "shutdown", G_CALLBACK(shutdown), &shell);

    // The signal sources go in before start-up, which may block for up to a
    // minute on the custom-domain request: a stop asked for meanwhile then
    // ends the process through the loop, with its log lines flushed, instead
    // of killing it with them still buffered. Like the menu's quit, a signal
    // applies no staged update.
    g_unix_signal_add(SIGINT, quitOnSignal, &shell);
    g_unix_signal_add(SIGTERM, quitOnSignal, &shell);

    char* arguments[] = {const_cast<char*>(programName), nullptr};
    return g_application_run(G_APPLICATION(shell.application.get()), 1, arguments);
}

}  // namespace Application
