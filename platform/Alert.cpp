/*
 * Provides a presenter without state whose runModal() ignores the alert's content and returns at
 * once instead of blocking.
 */
#include "Alert.h"

namespace platform {

namespace {

class UnansweredAlertPresenter final : public AlertPresenter {
public:
    int runModal(const Alert&) override { return kDismissed; }
};

}  // namespace

std::unique_ptr<AlertPresenter> makeUnansweredAlertPresenter() {
    return std::make_unique<UnansweredAlertPresenter>();
}

}  // namespace platform
