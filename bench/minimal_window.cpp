// The smallest window that does what the application's window does at start:
// a GTK window holding one web view that loads one address. The window
// benchmarks measure the application against it. With --tuned it applies the
// application's web-engine tuning, so each setting's effect can be measured
// without the rest of the application.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>

#include "WebEngine.h"

int main(int argc, char** argv) {
    bool tuned = false;
    const char* address = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tuned") == 0) {
            tuned = true;
        } else if (address == nullptr) {
            address = argv[i];
        } else {
            address = nullptr;
            break;
        }
    }
    if (address == nullptr) {
        std::fprintf(stderr, "usage: minimal_window [--tuned] ADDRESS\n");
        return 2;
    }
    if (tuned) {
        WebEngine::prepare();
    }
    gtk_init();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "minimal window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 700);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    if (tuned) {
        WebEngine::configure(WEBKIT_WEB_VIEW(view));
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
