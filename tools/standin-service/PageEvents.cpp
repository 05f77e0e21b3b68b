/*
 * Collects page reports in memory in the order they arrive, behind one mutex that toJson holds for
 * the whole copy, so a reader never meets a list that is being added to or cleared.
 */
#include "PageEvents.h"

namespace standin {

void PageEvents::add(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

nlohmann::json PageEvents::toJson() const {
    std::lock_guard lock(mutex_);
    auto array = nlohmann::json::array();
    for (const auto& event : events_) {
        array.push_back({
            {"event", event.event},
            {"host", event.host},
            {"time_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch())
                 .count()},
            {"body", event.body},
        });
    }
    return array;
}

void PageEvents::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace standin
