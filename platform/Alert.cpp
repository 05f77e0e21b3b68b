#include "Alert.h"

#include "NoDestructor.h"
#include "StandardInstance.h"

namespace platform {

namespace {

class UnansweredAlertPresenter final : public AlertPresenter {
public:
    int runModal(const Alert&) override { return kDismissed; }
};

StandardInstance<AlertPresenter>& standardPresenter() {
    static NoDestructor<StandardInstance<AlertPresenter>> slot(
        [] { return std::make_unique<UnansweredAlertPresenter>(); });
    return slot.get();
}

}  // namespace

AlertPresenter& AlertPresenter::standard() {
    return standardPresenter().get();
}

void AlertPresenter::installStandard(std::unique_ptr<AlertPresenter> presenter) {
    standardPresenter().install(std::move(presenter));
}

}  // namespace platform
