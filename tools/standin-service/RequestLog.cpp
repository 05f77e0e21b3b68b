/*
 * Holds received requests in arrival order under a mutex and turns them into JSON for reading
 * back. The time appears twice, as text and as milliseconds since the epoch, both cut from the
 * same time point.
 */
#include "RequestLog.h"

#include <cstdio>
#include <ctime>

namespace standin {

std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Whole seconds go through the calendar functions, which know no fractions, and the remainder
    // is appended: 1500 ms gives second 1 and ".500Z". The padding to three digits keeps 7 ms from
    // reading as ".7".
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis % 1000));
    return std::string(text, length) + fraction;
}

nlohmann::json ReceivedRequest::toJson() const {
    auto headerObject = nlohmann::json::object();
    for (const auto& [name, value] : headers) {
        auto& slot = headerObject[name];
        // Indexing creates a null member for a new name. A repeated header is joined to the
        // earlier value instead of replacing it, so "a" and then "b" give "a, b".
        slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
    }
    return {
        {"scheme", scheme},
        {"host", host},
        {"method", method},
        {"path", path},
        {"query", query},
        {"target", target},
        {"headers", std::move(headerObject)},
        {"body", body},
        {"time", isoTime(time)},
        {"time_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count()},
    };
}

void RequestLog::record(ReceivedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

nlohmann::json RequestLog::toJson() const {
    std::lock_guard lock(mutex_);
    auto array = nlohmann::json::array();
    for (const auto& request : requests_) {
        array.push_back(request.toJson());
    }
    return array;
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace standin
