/*
 * Shows a failed join as a notice with a sentence, advice and a button that tries again. A failure
 * fills in the texts and shows the notice; a press swaps the button's label, sets a flag and calls
 * the callback given at creation. The flag holds off further presses until the next failure or
 * agent start clears it. Each label change is followed by a new accessible name, because that name
 * is a copy of the text.
 */
#include "JoinFailureNoticeView.h"

#include <utility>

#include "AccessibleNames.h"
#include "JoinFailureNotice.h"
#include "Localization.h"

namespace {

constexpr const char* kNoticeClass = "ruvo-join-failure";
constexpr const char* kTryAgain = platform::localizable("Try again");
constexpr const char* kTryingAgain = platform::localizable("Trying again\u2026");

// The download card's colours, opaque in light and dark styles, with the
// style's warning colour for the symbol only: the text keeps full contrast.
constexpr const char* kNoticeStyle = R"css(
.ruvo-join-failure {
  padding: 12px 18px;
  margin: 12px;
  border-radius: 12px;
  background-color: @window_bg_color;
  background-image: image(@card_bg_color);
  color: @card_fg_color;
  box-shadow: 0 0 0 1px alpha(black, 0.09), 0 1px 3px 1px alpha(black, 0.07);
}
.ruvo-join-failure .ruvo-join-failure-symbol {
  color: @warning_color;
}
.ruvo-join-failure .ruvo-join-failure-sentence {
  font-weight: bold;
}
)css";

// Each view calls this, but the entry on the display lets only the first add the provider; the
// class name doubles as the entry's key.
void installStyle() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || g_object_get_data(G_OBJECT(display), kNoticeClass) != nullptr) {
        return;
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kNoticeStyle, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps the provider for as long as it exists.
    g_object_set_data_full(G_OBJECT(display), kNoticeClass, provider, g_object_unref);
}

// The cap of 64 characters keeps long sentences from widening the notice; text beyond it wraps,
// and a single word too long for a line is broken inside.
GtkWidget* wrappingLabel(const char* styleClass) {
    GtkWidget* widget = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 64);
    gtk_widget_add_css_class(widget, styleClass);
    return widget;
}

}  // namespace

std::shared_ptr<JoinFailureNoticeView> JoinFailureNoticeView::create(
    std::function<void()> tryAgain) {
    return std::shared_ptr<JoinFailureNoticeView>(new JoinFailureNoticeView(std::move(tryAgain)));
}

JoinFailureNoticeView::JoinFailureNoticeView(std::function<void()> tryAgain)
    : tryAgain_(std::move(tryAgain)) {
    installStyle();
    // An alert: a screen reader says it when it appears, without the focus
    // moving to it.
    GtkWidget* notice =
        GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing",
                                12, "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT, nullptr));
    notice_.reset(GTK_WIDGET(g_object_ref_sink(notice)));
    gtk_widget_add_css_class(notice, kNoticeClass);
    gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
    // 340 is the least width in pixels; -1 leaves the height to the wrapped texts.
    gtk_widget_set_size_request(notice, 340, -1);

    GtkWidget* symbol = gtk_image_new_from_icon_name("dialog-warning-symbolic");
    gtk_image_set_icon_size(GTK_IMAGE(symbol), GTK_ICON_SIZE_LARGE);
    gtk_widget_add_css_class(symbol, "ruvo-join-failure-symbol");
    gtk_accessible_update_property(GTK_ACCESSIBLE(symbol), GTK_ACCESSIBLE_PROPERTY_LABEL, "", -1);
    gtk_widget_set_valign(symbol, GTK_ALIGN_CENTER);

    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    // The texts take the spare width, which keeps the button at the far end of the row.
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    sentence_ = wrappingLabel("ruvo-join-failure-sentence");
    advice_ = wrappingLabel("ruvo-join-failure-advice");
    gtk_box_append(GTK_BOX(texts), sentence_);
    gtk_box_append(GTK_BOX(texts), advice_);

    button_ = gtk_button_new_with_label(platform::localized(kTryAgain));
    gtk_widget_set_valign(button_, GTK_ALIGN_CENTER);
    g_signal_connect(button_, "clicked", G_CALLBACK(&JoinFailureNoticeView::tryAgainClicked), this);

    gtk_box_append(GTK_BOX(notice), symbol);
    gtk_box_append(GTK_BOX(notice), texts);
    gtk_box_append(GTK_BOX(notice), button_);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(notice), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                   sentence_, nullptr, GTK_ACCESSIBLE_RELATION_DESCRIBED_BY,
                                   advice_, nullptr, -1);
    nameLabelledButtonsOnce(button_);
    gtk_widget_set_visible(notice, FALSE);
}

JoinFailureNoticeView::~JoinFailureNoticeView() {
    // The click handler holds a bare pointer to this view. Someone else may still hold a reference
    // to the button, and a press after this point would otherwise call into a destroyed view.
    g_signal_handlers_disconnect_by_data(button_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(notice_.get())) {
        if (GTK_IS_BOX(parent)) {
            gtk_box_remove(GTK_BOX(parent), notice_.get());
        } else {
            gtk_widget_unparent(notice_.get());
        }
    }
}

std::string JoinFailureNoticeView::sentence() const {
    return gtk_label_get_text(GTK_LABEL(sentence_));
}

// Serves a first failure and a failed new try alike, so the button gets its first label back
// whether or not it was pressed. The texts are set before the notice is made visible, so it
// appears with the current words.
void JoinFailureNoticeView::joinFailed(JoinFailure failure) {
    const auto notice = JoinFailureNotice::forFailure(failure);
    gtk_label_set_text(GTK_LABEL(sentence_), notice.sentence.c_str());
    gtk_label_set_text(GTK_LABEL(advice_), notice.advice.c_str());
    gtk_button_set_label(GTK_BUTTON(button_), platform::localized(kTryAgain));
    nameLabelledButtonsOnce(button_);
    trying_ = false;
    gtk_widget_set_visible(notice_.get(), TRUE);
}

// The button may still say it is trying again here; the notice is hidden, and joinFailed() resets
// the label before showing it again.
void JoinFailureNoticeView::agentStarted() {
    trying_ = false;
    gtk_widget_set_visible(notice_.get(), FALSE);
}

// The notice stays, saying it tries again, until the try ends either way. A
// second press meanwhile starts nothing; the button stays sensitive so that
// the keyboard focus does not leave it.
void JoinFailureNoticeView::tryAgainClicked(GtkButton*, gpointer self) {
    auto* view = static_cast<JoinFailureNoticeView*>(self);
    if (view->trying_) {
        return;
    }
    // Flag and label change before the callback runs: if the callback reports a failure at once,
    // joinFailed() clears the flag and restores the label. Changing them afterwards would leave
    // the button stuck, ignoring presses.
    view->trying_ = true;
    gtk_button_set_label(GTK_BUTTON(view->button_), platform::localized(kTryingAgain));
    nameLabelledButtonsOnce(view->button_);
    if (view->tryAgain_) {
        view->tryAgain_();
    }
}
