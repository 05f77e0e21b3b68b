#pragma once

#include <gtk/gtk.h>

#include <memory>

class DownloadProgressView;
class ViewController;

// The application's one main window, whose content is the web view
// controller's view, with the agent's download progress over it. The window owns the controller
// while it exists; the bridge and the network monitor only hold it weakly.
class MainWindow {
public:
    // Builds the window for `application`, makes the controller's view its
    // content and lets the controller load its page, then shows it.
    static std::unique_ptr<MainWindow> create(GtkApplication* application);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Brings the window to the front; does nothing once it is destroyed.
    void present();

private:
    MainWindow() = default;
    static void windowDestroyed(GtkWidget* window, gpointer self);
    static void reloadPage(GSimpleAction* action, GVariant* parameter, gpointer self);

    GtkWindow* window_ = nullptr;
    std::shared_ptr<ViewController> controller_;
    // Registered as the downloads' observer, which holds it weakly.
    std::shared_ptr<DownloadProgressView> downloadProgress_;
};
