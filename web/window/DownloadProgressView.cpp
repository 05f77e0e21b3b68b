/*
 * Shows download progress as a card whose bar either pulses or fills. The set of running downloads
 * decides whether the card is visible, while the one shown download decides whose figures reach
 * the bar and the text. A start takes over the card, progress switches the bar between pulsing and
 * a fraction, and an end hands the card to another running download or hides it. The presence of
 * the timer is itself the pulsing state.
 */
#include "DownloadProgressView.h"

#include <algorithm>
#include <chrono>

#include "Localization.h"

namespace {

constexpr const char* kTitle = platform::localizable("Downloading the support agent\u2026");
constexpr const char* kWaiting = platform::localizable("Connecting\u2026");
constexpr std::chrono::milliseconds kPulseInterval{120};
constexpr const char* kCardClass = "ruvo-download-progress";

// The card takes the desktop style's card colours, laid over the window's
// own opaque background, so it is opaque in light and dark styles alike and
// its text keeps the style's full contrast (no dimmed text on it).
constexpr const char* kCardStyle = R"css(
.ruvo-download-progress {
  padding: 12px 18px;
  margin: 12px;
  border-radius: 12px;
  min-width: 340px;
  background-color: @window_bg_color;
  background-image: image(@card_bg_color);
  color: @card_fg_color;
  box-shadow: 0 0 0 1px alpha(black, 0.09), 0 1px 3px 1px alpha(black, 0.07);
}
.ruvo-download-progress .ruvo-download-title {
  font-weight: bold;
}
.ruvo-download-progress .ruvo-download-detail {
  font-feature-settings: "tnum";
}
)css";

// The display's data entry both marks the style as installed and owns the provider, so later views
// on the same display add nothing. Without a default display this returns without a mark, and a
// later call can still install it.
void installStyle() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || g_object_get_data(G_OBJECT(display), kCardClass) != nullptr) {
        return;
    }
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCardStyle, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps the provider for as long as it exists.
    g_object_set_data_full(G_OBJECT(display), kCardClass, provider, g_object_unref);
}

GtkWidget* label(const char* text, const char* styleClass) {
    GtkWidget* widget = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_ellipsize(GTK_LABEL(widget), PANGO_ELLIPSIZE_END);
    gtk_widget_add_css_class(widget, styleClass);
    return widget;
}

}  // namespace

std::shared_ptr<DownloadProgressView> DownloadProgressView::create() {
    return std::shared_ptr<DownloadProgressView>(new DownloadProgressView());
}

DownloadProgressView::DownloadProgressView() {
    installStyle();
    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    // g_object_ref_sink turns the new widget's floating reference into one of our own, so the card
    // outlives its removal from whatever container it is placed in.
    card_.reset(GTK_WIDGET(g_object_ref_sink(card)));
    gtk_widget_add_css_class(card, kCardClass);
    gtk_widget_set_halign(card, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(card, GTK_ALIGN_END);
    // The customer may be typing into the page: the card is only looked at.
    gtk_widget_set_focusable(card, FALSE);
    gtk_widget_set_can_focus(card, FALSE);
    gtk_widget_set_can_target(card, FALSE);

    GtkWidget* title = label(platform::localized(kTitle), "ruvo-download-title");
    bar_ = gtk_progress_bar_new();
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.08);
    detail_ = label(platform::localized(kWaiting), "ruvo-download-detail");
    gtk_box_append(GTK_BOX(card), title);
    gtk_box_append(GTK_BOX(card), bar_);
    gtk_box_append(GTK_BOX(card), detail_);

    gtk_accessible_update_property(GTK_ACCESSIBLE(card), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   platform::localized(kTitle), -1);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(bar_), GTK_ACCESSIBLE_RELATION_LABELLED_BY, title,
                                   nullptr, GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, detail_, nullptr,
                                   -1);
    gtk_accessible_update_property(GTK_ACCESSIBLE(bar_), GTK_ACCESSIBLE_PROPERTY_VALUE_MIN, 0.0,
                                   GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 1.0, -1);
    gtk_widget_set_visible(card, FALSE);
}

DownloadProgressView::~DownloadProgressView() {
    // The timer goes first, because its callback holds a bare pointer to the bar, which may be
    // destroyed with the card.
    pulse_.reset();
    if (GtkWidget* parent = gtk_widget_get_parent(card_.get())) {
        // Boxes and overlays keep their own records of their children, so each is asked to remove
        // the card; a bare unparent is left for other parents.
        if (GTK_IS_BOX(parent)) {
            gtk_box_remove(GTK_BOX(parent), card_.get());
        } else if (GTK_IS_OVERLAY(parent)) {
            gtk_overlay_remove_overlay(GTK_OVERLAY(parent), card_.get());
        } else {
            gtk_widget_unparent(card_.get());
        }
    }
}

std::string DownloadProgressView::detailText() const {
    return gtk_label_get_text(GTK_LABEL(detail_));
}

void DownloadProgressView::setDetail(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(detail_), text.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(bar_), GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT,
                                   text.c_str(), -1);
}

void DownloadProgressView::setPulsing(bool pulsing) {
    // Progress may arrive more often than the pulse interval. Making a new timer each time would
    // put off the next pulse again and again, so an unchanged state leaves the running one alone.
    if (pulsing == isPulsing()) {
        return;
    }
    if (!pulsing) {
        pulse_.reset();
        return;
    }
    gtk_accessible_reset_property(GTK_ACCESSIBLE(bar_), GTK_ACCESSIBLE_PROPERTY_VALUE_NOW);
    GtkProgressBar* bar = progressBar();
    pulse_ = std::make_unique<platform::RepeatingTimer>(kPulseInterval,
                                                        [bar] { gtk_progress_bar_pulse(bar); });
}

void DownloadProgressView::downloadStarted(std::uint64_t download) {
    active_.insert(download);
    shown_ = download;
    gtk_progress_bar_set_fraction(progressBar(), 0);
    setDetail(platform::localized(kWaiting));
    setPulsing(true);
    gtk_widget_set_visible(card_.get(), TRUE);
}

void DownloadProgressView::downloadProgressed(std::uint64_t download,
                                              const DownloadProgressUpdate& update) {
    if (shown_ != download) {
        return;
    }
    if (update.expected > 0) {
        // The timer stops before the fraction is set, since a later pulse would put the bar back
        // into activity mode. With 50 of 200 received the fraction is 0.25; 250 of 200 would give
        // 1.25 and is held at 1.0, the bar's maximum.
        setPulsing(false);
        const double fraction = std::min(
            1.0, static_cast<double>(update.received) / static_cast<double>(update.expected));
        gtk_progress_bar_set_fraction(progressBar(), fraction);
        gtk_accessible_update_property(GTK_ACCESSIBLE(bar_), GTK_ACCESSIBLE_PROPERTY_VALUE_NOW,
                                       fraction, -1);
    } else {
        setPulsing(true);
    }
    setDetail(downloadProgressText(update));
}

void DownloadProgressView::downloadEnded(std::uint64_t download, bool) {
    active_.erase(download);
    if (shown_ == download) {
        // The set is ordered, so its last element is the highest number: with 3, 5 and 7 running
        // and 7 shown, the end of 7 moves the card to 5. The end of 3 would leave 7 shown.
        shown_ = active_.empty() ? std::nullopt : std::optional(*active_.rbegin());
    }
    if (active_.empty()) {
        setPulsing(false);
        gtk_widget_set_visible(card_.get(), FALSE);
    }
}
