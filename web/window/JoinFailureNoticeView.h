#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "GLibHolders.h"
#include "JoinOutcome.h"

// A notice at the foot of the main window, below the page like the
// download card, while the last join has not reached a running agent: what
// went wrong, what to do, and "Try again", which repeats the join. It never
// takes the keyboard focus by itself, announces itself to assistive
// technology as an alert, and goes when a later join starts the agent.
// Used on the main thread only.
class JoinFailureNoticeView final : public JoinOutcomeObserver {
public:
    // `tryAgain` runs when the customer asks to try again.
    static std::shared_ptr<JoinFailureNoticeView> create(std::function<void()> tryAgain);
    ~JoinFailureNoticeView() override;
    JoinFailureNoticeView(const JoinFailureNoticeView&) = delete;
    JoinFailureNoticeView& operator=(const JoinFailureNoticeView&) = delete;

    // The notice, to be placed below the page in a box; hidden until a join
    // fails. The view keeps its own reference to it.
    GtkWidget* widget() const { return notice_.get(); }
    std::string sentence() const;

    void joinFailed(JoinFailure failure) override;
    void agentStarted() override;

private:
    explicit JoinFailureNoticeView(std::function<void()> tryAgain);
    static void tryAgainClicked(GtkButton* button, gpointer self);

    platform::GObjectHolder<GtkWidget> notice_;
    GtkWidget* sentence_ = nullptr;
    GtkWidget* advice_ = nullptr;
    GtkWidget* button_ = nullptr;
    std::function<void()> tryAgain_;
    // Between a press of "Try again" and the end of that try.
    bool trying_ = false;
};
