#include "JoinOutcome.h"

#include <cerrno>
#include <mutex>

#include "MainContext.h"
#include "NoDestructor.h"

namespace {

struct Registration {
    std::mutex mutex;
    std::weak_ptr<JoinOutcomeObserver> observer;
};

Registration& registration() {
    static platform::NoDestructor<Registration> slot;
    return slot.get();
}

template <class Call>
void deliver(Call call) {
    std::weak_ptr<JoinOutcomeObserver> observer;
    {
        auto& slot = registration();
        std::lock_guard lock(slot.mutex);
        observer = slot.observer;
    }
    if (observer.expired()) {
        return;
    }
    platform::postToMainThread([observer, call = std::move(call)] {
        if (const auto alive = observer.lock()) {
            call(*alive);
        }
    });
}

JoinFailure failureOfErrorNumber(int errorNumber) {
    switch (errorNumber) {
        case ENOSPC:
        case EDQUOT:
            return JoinFailure::DiskFull;
        default:
            return JoinFailure::NotWritable;
    }
}

}  // namespace

namespace JoinOutcome {

void setObserver(std::weak_ptr<JoinOutcomeObserver> observer) {
    auto& slot = registration();
    std::lock_guard lock(slot.mutex);
    slot.observer = std::move(observer);
}

void failed(JoinFailure failure) {
    deliver([failure](JoinOutcomeObserver& to) { to.joinFailed(failure); });
}

void agentStarted() {
    deliver([](JoinOutcomeObserver& to) { to.agentStarted(); });
}

JoinFailure failureOfDownload(const platform::HttpError& error) {
    if (error.kind == platform::HttpError::Kind::File) {
        return failureOfErrorNumber(error.errorNumber);
    }
    return JoinFailure::DownloadFailed;
}

JoinFailure failureOfFile(const platform::Error& error) {
    return failureOfErrorNumber(error.errorNumber());
}

}  // namespace JoinOutcome
