#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ApiHandler.h"
#include "GLibHolders.h"
#include "LogHandler.h"
#include "UninstallCommand.h"

// Brings the application up in its fixed order (logging and folders, the
// deployment configuration, the running copy's path and version, the main
// window, then the version checks off the main thread) and owns the one
// shutdown path that applies a staged update: closing the main window.
//
// Every operation runs on the main thread; the application glue calls them
// from the GtkApplication signals they correspond to.
class AppDelegate {
public:
    // One item of a menu model: the model that holds it and its position.
    struct MenuItemLocation {
        GMenuModel* menu = nullptr;
        int index = 0;
    };
    // The same with a reference of the caller's own on the model.
    struct MenuItemReference {
        platform::GObjectHolder<GMenuModel> menu;
        int index = 0;
    };
    using MenuItemTest = std::function<bool(GMenuModel* menu, int index)>;

    using UninstallPaths = ::UninstallPaths;

    // `application` is the application object that terminateApp() asks to
    // quit; it outlives the delegate's use of it, and `service`, through
    // which launching checks for a newer version, outlives the delegate.
    // Files, preferences, alerts, scripts and disk images come from
    // `services`. Nothing is logged here.
    AppDelegate(GApplication* application, const platform::Services& services, ApiHandler& service);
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
    // Finds the uninstall item in the main menu and wires it to the
    // uninstall action, registered once on the application; nothing happens
    // when there is none. Harmless to call again.
    void configureUninstallMenuItem();
    // Answers whether the item is enabled. The uninstall item is made
    // enabled and visible: its action is enabled and the item loses any
    // "hidden-when" attribute (the item may be replaced by an equal one at
    // the same position to drop it).
    bool validateMenuItem(const MenuItemLocation& item);
    // The uninstall command (UninstallCommand) on this thread; quits once
    // the user's part has been removed.
    void uninstallApp();
    // Asked once the last window has closed: posts "RuvoPellarTerminate"
    // (whose handler runs inside the post) and answers true.
    bool applicationShouldTerminateAfterLastWindowClosed();

    // Starts logging, creates the working folders and reads the launch
    // configuration into the session store.
    void awakeFromNib();

    LogHandler& logHandler() { return *logHandler_; }

    // The main menu the uninstall item is looked for in; the delegate keeps
    // a reference.
    void setMainMenu(GMenuModel* menu);
    // How the uninstall command ends the application after a success: the
    // application's ordinary quit. Without one it quits the application
    // object directly.
    void setQuitHandler(std::function<void()> quit);
    void setUninstallPaths(UninstallPaths paths);
    // How the uninstall command stops the window's web engine before it
    // removes the website data, and starts it again when it stays.
    void setUninstallWebEngine(UninstallWebEngine webEngine);
    // The configured uninstall item while its menu model exists.
    std::optional<MenuItemReference> uninstallMenuItem() const;

    // Depth-first in menu order: each item is tested, then, when it fails,
    // the menus its submenu and section links lead to; the first item that
    // passes, or absent.
    static std::optional<MenuItemLocation> findMenuItem(GMenuModel* menu,
                                                        const MenuItemTest& predicate);

    static constexpr const char* kTerminateNotification = "RuvoPellarTerminate";
    static constexpr const char* kOfflineWebCacheKey = "WebKitOfflineWebApplicationCacheEnabled";
    static constexpr const char* kUpdateAvailableLine =
        "applicationDidFinishLaunching(_:) Update Available for Pellar";
    // The uninstall command's action: its name in the application's action
    // map, and as a menu item names it.
    static constexpr const char* kUninstallActionName = "uninstallApp";
    static constexpr const char* kUninstallAction = "app.uninstallApp";
    static constexpr const char* kUninstallTitle = "Uninstall " RUVO_APP_NAME;

private:
    void registerUninstallAction();

    platform::Services services_;
    std::unique_ptr<LogHandler> logHandler_;
    GApplication* application_;
    ApiHandler& service_;
    platform::GObjectHolder<GMenuModel> mainMenu_;
    // Weak: the menu belongs to the application.
    mutable GWeakRef uninstallMenu_;
    int uninstallIndex_ = 0;
    platform::GObjectHolder<GSimpleAction> uninstallAction_;
    std::function<void()> quit_;
    std::optional<UninstallPaths> uninstallPaths_;
    UninstallWebEngine uninstallWebEngine_;
    // A modal alert runs a nested main loop, in which the action could be
    // activated again.
    bool uninstalling_ = false;
};
