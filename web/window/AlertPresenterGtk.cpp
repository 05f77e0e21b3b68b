#include "AlertPresenterGtk.h"

#include <adwaita.h>

#include <string>
#include <vector>

#include "AccessibleNames.h"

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

// The response id of the button at `index`; the dialog's own close response
// (Escape, the window closed) is none of them.
std::string responseId(std::size_t index) {
    return std::to_string(index);
}

constexpr const char* kStyleKey = "ruvo-alert-style";

// The theme's focus ring is a pale tint of the accent colour, which all but
// vanishes around a destructive button; a keyboard user must see where
// Return would go.
constexpr const char* kAlertStyle = R"css(
window.messagedialog button:focus:focus-visible {
  outline: 2px solid @accent_color;
  outline-offset: -4px;
}
)css";

void installStyle() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || g_object_get_data(G_OBJECT(display), kStyleKey) != nullptr) {
        return;
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kAlertStyle, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps the provider for as long as it exists.
    g_object_set_data_full(G_OBJECT(display), kStyleKey, provider, g_object_unref);
}

struct Answer {
    GMainLoop* loop = nullptr;
    std::string response;
    bool answered = false;
};

void responded(AdwMessageDialog*, const char* response, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (!answer->answered) {
        answer->answered = true;
        answer->response = response != nullptr ? response : "";
        g_main_loop_quit(answer->loop);
    }
}

int answerFor(const std::string& response, std::size_t buttons) {
    for (std::size_t index = 0; index < buttons; ++index) {
        if (response == responseId(index)) {
            return AlertPresenter::kFirstButtonReturn + static_cast<int>(index);
        }
    }
    return AlertPresenter::kDismissed;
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
        // An alert interrupts the customer: assistive technology announces
        // an alert dialog with its heading and text as soon as it appears.
        auto* dialog = ADW_MESSAGE_DIALOG(g_object_new(
            ADW_TYPE_MESSAGE_DIALOG, "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT_DIALOG,
            "transient-for", parent, "modal", TRUE, "heading", alert.messageText.c_str(), "body",
            alert.informativeText.c_str(), nullptr));
        // The title names the window for the desktop's window list and for
        // tools that find windows by name.
        gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
        gtk_accessible_update_property(
            GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL, alert.messageText.c_str(),
            GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, alert.informativeText.c_str(), -1);

        // The first button is the alert's answer, so it goes at the end of
        // the row, where the desktop puts a dialog's affirmative button; the
        // way out comes first.
        for (std::size_t index = buttons.size(); index-- > 0;) {
            adw_message_dialog_add_response(dialog, responseId(index).c_str(),
                                            literalLabel(buttons[index]).c_str());
        }
        // A destructive first button must never be what Return, a stray
        // Space press or Escape chooses: the last button (the way out) is
        // the default, holds the focus and answers Escape.
        const bool critical = alert.style == Alert::Style::Critical && buttons.size() > 1;
        const std::string safe = responseId(critical ? buttons.size() - 1 : 0);
        if (critical) {
            adw_message_dialog_set_response_appearance(dialog, responseId(0).c_str(),
                                                       ADW_RESPONSE_DESTRUCTIVE);
            adw_message_dialog_set_close_response(dialog, safe.c_str());
        }
        adw_message_dialog_set_default_response(dialog, safe.c_str());
        nameLabelledButtonsOnce(GTK_WIDGET(dialog));
        installStyle();

        Answer answer;
        answer.loop = g_main_loop_new(nullptr, FALSE);
        g_signal_connect(dialog, "response", G_CALLBACK(responded), &answer);
        gtk_window_present(GTK_WINDOW(dialog));
        g_main_loop_run(answer.loop);
        g_main_loop_unref(answer.loop);
        g_signal_handlers_disconnect_by_data(dialog, &answer);
        gtk_window_destroy(GTK_WINDOW(dialog));
        return answerFor(answer.response, buttons.size());
    }
};

}  // namespace

std::unique_ptr<platform::AlertPresenter> makeGtkAlertPresenter() {
    return std::make_unique<GtkAlertPresenter>();
}
