#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <memory>

#include "NativeMessageHandler.h"
#include "NetworkMonitor.h"
#include "Services.h"

// The content of the main window: the web view that shows the join page or
// one of the two local pages, the bridge's delegate and the network
// monitor's delegate. Used on the main thread only.
class ViewController final : public NativeMessageHandlerDelegate,
                             public NetworkMonitorDelegate,
                             public std::enable_shared_from_this<ViewController> {
public:
    // The window owns the controller through the returned pointer; the bridge
    // and the monitor hold it weakly. `window` is the window whose content
    // view() becomes. The page flow opens links, offers the proxy settings
    // and keeps the title through `services`.
    static std::shared_ptr<ViewController> create(
        GtkWindow* window, const platform::Services& services = platform::applicationServices());
    ~ViewController() override;

    // The controller's view, to be made the window's child before
    // viewDidLoad().
    GtkWidget* view() const;

    void viewDidLoad();

    // Ends the web engine's work for this window: the web view goes, with
    // its content process, and the session that keeps the website data is
    // released, so the engine's helper processes end and write nothing more
    // (they end a moment later, asynchronously). The network monitor stops.
    // viewDidLoad() builds the web view again.
    void stopWebEngine();

    // Loads the shown page again, as the customer's reload command; it is
    // decided like any reload.
    void reload();

    // The web view that viewDidLoad() built; null before.
    WebKitWebView* webView() const;

    // Where the two local pages are looked up (and trusted by the bridge);
    // by default the running bundle's Resources folder. For a program that
    // does not run from a bundle, such as a test.
    void setLocalPagesFolder(std::filesystem::path folder);

    void executeJavaScript(const std::string& script) override;
    void updateWindowTitle(const std::string& title) override;
    void didRestoreConnection() override;
    void didFailedToConnect(const FailedConnection& failure) override;

private:
    ViewController(GtkWindow* window, const platform::Services& services);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
