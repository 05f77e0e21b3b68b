/*
 * Turns a transfer's byte counts into updates for a display on the main thread. start() copies the
 * registered observer into a new DownloadProgress and posts the start; progressed() feeds the
 * count to TransferRate and posts it with the measured rate; end(), called directly or by the
 * destructor, posts the finish. A DownloadProgress guards its rate and ended flag with its own
 * mutex, while another guards the registration.
 */
#include "DownloadProgress.h"

#include <atomic>
#include <utility>

#include "ByteSize.h"
#include "Localization.h"
#include "MainContext.h"
#include "NoDestructor.h"

namespace {

struct Registration {
    std::mutex mutex;
    std::weak_ptr<DownloadProgressObserver> observer;
};

Registration& registration() {
    static platform::NoDestructor<Registration> slot;
    return slot.get();
}

std::uint64_t nextDownloadId() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

template <class Call>
void deliver(const std::weak_ptr<DownloadProgressObserver>& observer, Call call) {
    // A download without a display posts nothing to the main context.
    if (observer.expired()) {
        return;
    }
    platform::postToMainThread([observer, call = std::move(call)] {
        // Locked again here because the observer can go away between the post and this call.
        if (const auto alive = observer.lock()) {
            call(*alive);
        }
    });
}

}  // namespace

TransferRate::TransferRate(Clock::duration window, Clock::duration minimumSpan)
    : window_(window), minimumSpan_(minimumSpan) {}

void TransferRate::add(Clock::time_point time, std::uint64_t received) {
    // Clearing also keeps counts and times in the deque from going down, so the unsigned
    // subtraction in bytesPerSecond() cannot wrap.
    if (!samples_.empty() && (received < samples_.back().received || time < samples_.back().time)) {
        samples_.clear();
    }
    samples_.push_back({time, received});
    // With a 3 s window and samples at 0, 1, 2, 3 and 4 s, the cutoff is 1 s: the sample at 0 goes
    // and the one at 1 stays as the start of the span. Two samples are kept even when both are
    // older gaps apart than the window.
    while (samples_.size() > 2 && samples_[1].time <= time - window_) {
        samples_.pop_front();
    }
}

std::optional<double> TransferRate::bytesPerSecond() const {
    if (samples_.size() < 2) {
        return std::nullopt;
    }
    const auto& oldest = samples_.front();
    const auto& newest = samples_.back();
    const auto span = newest.time - oldest.time;
    // The second test prevents a division by zero when the minimum span is zero.
    if (span < minimumSpan_ || span.count() <= 0) {
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(newest.received - oldest.received) / seconds;
}

std::string downloadProgressText(const DownloadProgressUpdate& update) {
    using platform::fillPlaceholders;
    using platform::localized;
    const std::string received = platform::formatByteSize(update.received);
    std::string text = update.expected > 0
                           ? fillPlaceholders(localized("%1$s of %2$s"),
                                              {received, platform::formatByteSize(update.expected)})
                           : received;
    if (update.bytesPerSecond) {
        // The cast below truncates, so adding a half rounds to the nearest byte: 1023.6 becomes
        // 1024.
        const double rate = *update.bytesPerSecond > 0 ? *update.bytesPerSecond + 0.5 : 0;
        const std::string speed = fillPlaceholders(
            localized("%s/s"), {platform::formatByteSize(static_cast<std::uint64_t>(rate))});
        text = fillPlaceholders(localized("%1$s \u2014 %2$s"), {text, speed});
    }
    return text;
}

void DownloadProgress::setObserver(std::weak_ptr<DownloadProgressObserver> observer) {
    auto& slot = registration();
    std::lock_guard lock(slot.mutex);
    slot.observer = std::move(observer);
}

std::shared_ptr<DownloadProgress> DownloadProgress::start() {
    std::weak_ptr<DownloadProgressObserver> observer;
    {
        auto& slot = registration();
        std::lock_guard lock(slot.mutex);
        observer = slot.observer;
    }
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<DownloadProgress> progress(new DownloadProgress(observer, nextDownloadId()));
    deliver(observer,
            [id = progress->id_](DownloadProgressObserver& to) { to.downloadStarted(id); });
    return progress;
}

DownloadProgress::DownloadProgress(std::weak_ptr<DownloadProgressObserver> observer,
                                   std::uint64_t id)
    : observer_(std::move(observer)), id_(id) {}

DownloadProgress::~DownloadProgress() {
    // Does nothing after an earlier end(), so a success already reported stands.
    end(false);
}

void DownloadProgress::progressed(const platform::TransferProgress& progress) {
    DownloadProgressUpdate update{progress.received, progress.expected, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        rate_.add(TransferRate::Clock::now(), progress.received);
        update.bytesPerSecond = rate_.bytesPerSecond();
        // Posted under the lock, so the updates of one download keep their
        // order even when two threads report.
        deliver(observer_, [id = id_, update](DownloadProgressObserver& to) {
            to.downloadProgressed(id, update);
        });
    }
}

void DownloadProgress::end(bool succeeded) {
    std::lock_guard lock(mutex_);
    if (ended_) {
        return;
    }
    // Set under the lock that progressed() posts under, so no progress update can follow the end.
    ended_ = true;
    deliver(observer_, [id = id_, succeeded](DownloadProgressObserver& to) {
        to.downloadEnded(id, succeeded);
    });
}
