#pragma once

#include <gio/gio.h>

#include <memory>

#include "LogHandler.h"

// Brings the application up in its fixed order (logging and folders, the
// deployment configuration, the running copy's path and version, the main
// window, then the version checks off the main thread) and owns the one
// shutdown path that applies a staged update: closing the main window.
//
// Every operation runs on the main thread; the application glue calls them
// from the GtkApplication signals they correspond to.
class AppDelegate {
public:
    // `application` is the application object that terminateApp() asks to
    // quit; it outlives the delegate's use of it. Nothing is logged here.
    explicit AppDelegate(GApplication* application);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // After the main window exists: reads the installed agent's version,
    // switches on the web engine's offline cache and checks for a newer
    // version of this application, in that order, on one background work
    // item; returns without waiting for it.
    void applicationDidFinishLaunching();
    // Before the main window exists: records the running application's path
    // and version and observes "RuvoPellarTerminate".
    void applicationWillFinishLaunching();
    // Any quit other than closing the main window ends up here; it applies
    // no staged update.
    void applicationWillTerminate();
    // The handler of "RuvoPellarTerminate": applies a staged update, then
    // quits.
    void terminateApp();
    // Asked once the last window has closed: posts "RuvoPellarTerminate"
    // (whose handler runs inside the post) and answers true.
    bool applicationShouldTerminateAfterLastWindowClosed();

    // Starts logging, creates the working folders and reads the launch
    // configuration into the session store.
    void awakeFromNib();

    LogHandler& logHandler() { return *logHandler_; }

    static constexpr const char* kTerminateNotification = "RuvoPellarTerminate";
    static constexpr const char* kOfflineWebCacheKey = "WebKitOfflineWebApplicationCacheEnabled";
    static constexpr const char* kUpdateAvailableLine =
        "applicationDidFinishLaunching(_:) Update Available for Pellar";

private:
    std::unique_ptr<LogHandler> logHandler_;
    GApplication* application_;
};
