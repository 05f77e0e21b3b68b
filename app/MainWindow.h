#pragma once

#include <gtk/gtk.h>

#include <memory>

class DownloadProgressView;
class JoinFailureNoticeView;
class ViewController;

// The application's one main window: a header bar with the primary menu,
// the web view controller's view, and below it the agent's download
// progress while a download runs and the notice of a join that failed. The window owns the
// controller while it exists; the bridge and the network monitor only hold it weakly.
class MainWindow {
public:
    // Builds the window for `application` with `menu` as its primary menu,
    // makes the controller's view its content and lets the controller load
    // its page, then shows it.
    static std::unique_ptr<MainWindow> create(GtkApplication* application, GMenuModel* menu);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Brings the window to the front; does nothing once it is destroyed.
    void present();

    // Stops the window's web engine and waits, a bounded time, for its
    // helper processes to end, so that nothing writes the website data any
    // more; restartWebEngine() brings the page back.
    void stopWebEngine();
    void restartWebEngine();

private:
    MainWindow() = default;
    static void windowDestroyed(GtkWidget* window, gpointer self);
    static void reloadPage(GSimpleAction* action, GVariant* parameter, gpointer self);

    GtkWindow* window_ = nullptr;
    std::shared_ptr<ViewController> controller_;
    // Registered as the downloads' observer, which holds it weakly.
    std::shared_ptr<DownloadProgressView> downloadProgress_;
    // Registered as the joins' observer, which holds it weakly too.
    std::shared_ptr<JoinFailureNoticeView> joinFailureNotice_;
};
