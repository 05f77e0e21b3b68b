#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "DownloadProgress.h"
#include "GLibHolders.h"
#include "MainContext.h"

// A small card at the foot of the main window, below the page, while the
// support agent downloads: a title, a progress bar (pulsing while the total
// is unknown) and the amount and speed. It never takes the keyboard focus
// or a click away from the page, and it hides when the last download ends.
// Used on the main thread only.
class DownloadProgressView final : public DownloadProgressObserver {
public:
    static std::shared_ptr<DownloadProgressView> create();
    ~DownloadProgressView() override;
    DownloadProgressView(const DownloadProgressView&) = delete;
    DownloadProgressView& operator=(const DownloadProgressView&) = delete;

    // The card, to be placed below the page in a box, which then gives the
    // page less room while the card shows; hidden until a download starts.
    // The view keeps its own reference to it.
    GtkWidget* widget() const { return card_.get(); }
    GtkProgressBar* progressBar() const { return GTK_PROGRESS_BAR(bar_); }
    // The amount and speed line as shown.
    std::string detailText() const;
    bool isPulsing() const { return pulse_ != nullptr; }

    void downloadStarted(std::uint64_t download) override;
    void downloadProgressed(std::uint64_t download, const DownloadProgressUpdate& update) override;
    void downloadEnded(std::uint64_t download, bool succeeded) override;

private:
    DownloadProgressView();
    void setPulsing(bool pulsing);
    void setDetail(const std::string& text);

    platform::GObjectHolder<GtkWidget> card_;
    GtkWidget* bar_ = nullptr;
    GtkWidget* detail_ = nullptr;
    std::set<std::uint64_t> active_;
    // The download whose figures the card shows: the latest to start.
    std::optional<std::uint64_t> shown_;
    std::unique_ptr<platform::RepeatingTimer> pulse_;
};
