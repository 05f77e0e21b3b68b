#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// A modal alert as the user sees it: a headline, a longer explanation, how
// grave it is, and its buttons in order.
struct Alert {
    enum class Style {
        Informational,
        Warning,
        // The first button does something that cannot be undone.
        Critical,
    };

    std::string messageText;
    std::string informativeText;
    Style style = Style::Warning;
    // Empty: the alert has the one default button, "OK".
    std::vector<std::string> buttons;
};

// Shows alerts modally and waits for the answer.
class AlertPresenter {
public:
    // The answer for the first button; the second is one more, and so on.
    static constexpr int kFirstButtonReturn = 1000;
    // The answer when the alert was dismissed without a button (Escape, its
    // window closed) or could not be shown.
    static constexpr int kDismissed = -1;

    virtual ~AlertPresenter() = default;

    // Main thread only. Returns once the user answered.
    virtual int runModal(const Alert& alert) = 0;
};

// Answers every alert as dismissed, so that nothing needing a confirmation
// happens unseen where no desktop shows alerts (tools, tests).
std::unique_ptr<AlertPresenter> makeUnansweredAlertPresenter();

}  // namespace platform
