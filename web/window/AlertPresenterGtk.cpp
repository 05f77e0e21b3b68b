#include "AlertPresenterGtk.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

using platform::Alert;
using platform::AlertPresenter;

// Button labels are shown as given: an underscore is not a mnemonic.
std::string literalLabel(const std::string& label) {
    std::string escaped;
    for (const char c : label) {
        escaped += c;
        if (c == '_') {
            escaped += '_';
        }
    }
    return escaped;
}

struct Answer {
    GMainLoop* loop = nullptr;
    int response = GTK_RESPONSE_NONE;
    bool answered = false;
};

void responded(GtkDialog*, int response, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (!answer->answered) {
        answer->answered = true;
        answer->response = response;
        g_main_loop_quit(answer->loop);
    }
}

class GtkAlertPresenter final : public AlertPresenter {
public:
    int runModal(const Alert& alert) override {
        std::vector<std::string> buttons = alert.buttons;
        if (buttons.empty()) {
            buttons.emplace_back("OK");
        }

        GtkWindow* parent = nullptr;
        if (auto* application = GTK_APPLICATION(g_application_get_default())) {
            parent = gtk_application_get_active_window(application);
        }
        const GtkMessageType type =
            alert.style == Alert::Style::Informational ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING;
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                   "%s", alert.messageText.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 alert.informativeText.c_str());
        // The title names the window for the desktop's window list and for
        // tools that find windows by name.
        gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());

        std::vector<GtkWidget*> widgets;
        for (std::size_t index = 0; index < buttons.size(); ++index) {
            widgets.push_back(gtk_dialog_add_button(
                GTK_DIALOG(dialog), literalLabel(buttons[index]).c_str(), static_cast<int>(index)));
        }
        // A destructive first button must never be what Return or a stray
        // Space press chooses: the last button (the way out) is the default
        // and holds the focus.
        const std::size_t safe = alert.style == Alert::Style::Critical ? buttons.size() - 1 : 0;
        if (alert.style == Alert::Style::Critical) {
            gtk_widget_add_css_class(widgets.front(), "destructive-action");
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(safe));
        gtk_window_set_focus(GTK_WINDOW(dialog), widgets[safe]);

        Answer answer;
        answer.loop = g_main_loop_new(nullptr, FALSE);
        g_signal_connect(dialog, "response", G_CALLBACK(responded), &answer);
        gtk_window_present(GTK_WINDOW(dialog));
        g_main_loop_run(answer.loop);
        g_main_loop_unref(answer.loop);
        g_signal_handlers_disconnect_by_data(dialog, &answer);
        gtk_window_destroy(GTK_WINDOW(dialog));

        if (answer.response >= 0 && answer.response < static_cast<int>(buttons.size())) {
            return kFirstButtonReturn + answer.response;
        }
        return kDismissed;
    }
};

}  // namespace

std::unique_ptr<platform::AlertPresenter> makeGtkAlertPresenter() {
    return std::make_unique<GtkAlertPresenter>();
}
