/*
 * Passes the result of a join to the registered observer on the main thread, and maps download and
 * image errors to the JoinFailure values it reports. The observer is looked up at the time of each
 * report, so a newly set one hears the next.
 */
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
        // Copied out so that the registration lock is released before posting.
        observer = slot.observer;
    }
    if (observer.expired()) {
        return;
    }
    platform::postToMainThread([observer, call = std::move(call)] {
        // The observer may have gone since the check above; holding it here keeps it alive through
        // the call.
        if (const auto alive = observer.lock()) {
            call(*alive);
        }
    });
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
    if (error.kind != platform::HttpError::Kind::File) {
        return JoinFailure::DownloadFailed;
    }
    // An exhausted disk quota counts as a full disk; another file error, such as EACCES, gives
    // NotWritable.
    return error.errorNumber == ENOSPC || error.errorNumber == EDQUOT ? JoinFailure::DiskFull
                                                                      : JoinFailure::NotWritable;
}

JoinFailure failureOfImage(const ImageError& error) {
    switch (error.kind) {
        case ImageError::Kind::NotAttached:
        case ImageError::Kind::NotVerified:
            return JoinFailure::ImageDamaged;
        case ImageError::Kind::DiskFull:
            return JoinFailure::DiskFull;
        case ImageError::Kind::WriteFailed:
            break;
    }
    return JoinFailure::NotWritable;
}

}  // namespace JoinOutcome
