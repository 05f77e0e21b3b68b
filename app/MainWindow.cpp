#include "MainWindow.h"

#include <adwaita.h>

#include "DownloadProgress.h"
#include "DownloadProgressView.h"
#include "GLibHolders.h"
#include "JoinFailureNoticeView.h"
#include "JoinOutcome.h"
#include "Localization.h"
#include "MainContext.h"
#include "NativeMessageHandler.h"
#include "Process.h"
#include "ViewController.h"

namespace {

// Fits a 1366x768 screen below a desktop's top bar, header bar included.
constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 680;
// Small enough for a laptop screen, large enough for the join form.
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 480;

void closeWindow(GSimpleAction*, GVariant*, gpointer window) {
    gtk_window_close(GTK_WINDOW(window));
}

// The menu's "win.close" goes through gtk_window_close(), the same path as the title
// bar's close button, so both end in the last-window-closed handling.
void addCloseAction(GtkWindow* window) {
    platform::GObjectHolder<GSimpleAction> close(g_simple_action_new("close", nullptr));
    g_signal_connect(close.get(), "activate", G_CALLBACK(closeWindow), window);
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close.get()));
}

// The window's commands sit in the primary menu at the header bar's end;
// F10 opens it, as in the desktop's own applications.
GtkWidget* headerBar(GMenuModel* menu) {
    GtkWidget* bar = adw_header_bar_new();
    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), "open-menu-symbolic");
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu);
    gtk_menu_button_set_primary(GTK_MENU_BUTTON(button), TRUE);
    const char* name = platform::localized("Main Menu");
    gtk_widget_set_tooltip_text(button, name);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
    adw_header_bar_pack_end(ADW_HEADER_BAR(bar), button);
    return bar;
}

// The engine's helpers end within a second once their session is gone;
// a helper that hangs must not keep the command waiting for ever. The main
// loop keeps running meanwhile: the engine ends its helpers through messages
// it handles there.
constexpr std::chrono::seconds kHelpersEndTimeout{10};

}  // namespace

std::unique_ptr<MainWindow> MainWindow::create(GtkApplication* application, GMenuModel* menu) {
    std::unique_ptr<MainWindow> mainWindow(new MainWindow);
    // The window manager places a new toplevel (GTK 4 leaves positioning to
    // it); the usual desktops centre it or place it where it fits.
    GtkWindow* window = GTK_WINDOW(adw_application_window_new(application));
    mainWindow->window_ = window;
    gtk_window_set_title(window, RUVO_APP_NAME);
    gtk_window_set_icon_name(window, RUVO_APP_ID);
    gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
    gtk_widget_set_size_request(GTK_WIDGET(window), kMinimumWidth, kMinimumHeight);
    addCloseAction(window);
    platform::GObjectHolder<GSimpleAction> reload(g_simple_action_new("reload", nullptr));
    g_signal_connect(reload.get(), "activate", G_CALLBACK(&MainWindow::reloadPage),
                     mainWindow.get());
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(reload.get()));
    g_signal_connect(window, "destroy", G_CALLBACK(windowDestroyed), mainWindow.get());

    mainWindow->controller_ = ViewController::create(window);
    // The card sits below the page, which gives it room: it never covers
    // the page's controls, and the page never shows through it.
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(content), headerBar(menu));
    GtkWidget* page = mainWindow->controller_->view();
    gtk_widget_set_vexpand(page, TRUE);
    gtk_box_append(GTK_BOX(content), page);
    mainWindow->downloadProgress_ = DownloadProgressView::create();
    gtk_box_append(GTK_BOX(content), mainWindow->downloadProgress_->widget());
    DownloadProgress::setObserver(mainWindow->downloadProgress_);
    // A join that did not reach a running agent says so in the same place.
    mainWindow->joinFailureNotice_ =
        JoinFailureNoticeView::create([] { NativeMessageHandler::shared().repeatJoin(); });
    gtk_box_append(GTK_BOX(content), mainWindow->joinFailureNotice_->widget());
    JoinOutcome::setObserver(mainWindow->joinFailureNotice_);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), content);
    mainWindow->controller_->viewDidLoad();
    gtk_window_present(window);
    return mainWindow;
}

MainWindow::~MainWindow() {
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
    }
}

void MainWindow::present() {
    if (window_ != nullptr) {
        gtk_window_present(window_);
    }
}

void MainWindow::stopWebEngine() {
    if (controller_) {
        controller_->stopWebEngine();
    }
    static_cast<void>(platform::runMainContextUntil(
        [] { return platform::runningChildProcesses().empty(); }, kHelpersEndTimeout));
}

void MainWindow::restartWebEngine() {
    if (controller_) {
        controller_->viewDidLoad();
    }
}

void MainWindow::windowDestroyed(GtkWidget*, gpointer self) {
    auto* mainWindow = static_cast<MainWindow*>(self);
    mainWindow->window_ = nullptr;
    mainWindow->controller_.reset();
    mainWindow->downloadProgress_.reset();
    mainWindow->joinFailureNotice_.reset();
}

// The page stays as it is when the server goes away after it has loaded
// (its "pellarLoaded" stops the monitoring); reloading is how the customer
// asks again, and a reload that fails leads to the no-internet page.
void MainWindow::reloadPage(GSimpleAction*, GVariant*, gpointer self) {
    if (const auto& controller = static_cast<MainWindow*>(self)->controller_) {
        controller->reload();
    }
}
