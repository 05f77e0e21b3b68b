/*
 * Holds one process-wide set of limits behind a mutex and copies its values onto outgoing
 * requests. Callers take a snapshot with current(), which lays the download-size preference over
 * the installed set, and then apply it to a request, so a later install() does not alter that
 * request.
 */
#include "RequestLimits.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>

#include "NoDestructor.h"
#include "Preferences.h"
#include "ServiceAnswer.h"

namespace {

struct InstalledLimits {
    std::mutex lock;
    RequestLimits limits;
};

InstalledLimits& installed() {
    static platform::NoDestructor<InstalledLimits> slot;
    return slot.get();
}

}  // namespace

RequestLimits RequestLimits::current(const platform::Preferences& preferences) {
    RequestLimits limits;
    {
        auto& slot = installed();
        std::lock_guard guard(slot.lock);
        limits = slot.limits;
    }
    // A number in a preferences file, or its text as a launch argument.
    if (const auto setting = preferences.objectForKey(kMaximumDownloadBytesKey)) {
        const std::string text = setting->toText();
        std::uint64_t bytes = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        // The whole text must be one positive number: "5000" is taken, while "5000 MB" stops
        // early, "0" fails the last test and a value beyond 64 bits sets an error. Each of those
        // keeps the installed limit.
        if (error == std::errc() && end == text.data() + text.size() && bytes > 0) {
            limits.maximumDownloadBytes = bytes;
        }
    }
    return limits;
}

void RequestLimits::install(const RequestLimits& limits) {
    auto& slot = installed();
    std::lock_guard guard(slot.lock);
    slot.limits = limits;
}

void RequestLimits::applyToServiceRequest(platform::HttpRequest& request) const {
    request.timeLimit = serviceTimeLimit;
    request.maximumBodyBytes = ServiceAnswer::kMaximumBytes;
}

void RequestLimits::applyToDownload(platform::HttpRequest& request) const {
    request.timeout = downloadTimeout;
    request.speedFloor = downloadSpeedFloor;
    request.maximumBodyBytes = maximumDownloadBytes;
}
