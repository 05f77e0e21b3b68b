#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

// What the hosted pages reported about themselves ("loaded", "join-sent"),
// each with the host it came from and when it arrived, since the last reset.
// Tests and benchmarks read them through the control port.
class PageEvents {
public:
    struct Event {
        std::string event;
        std::string host;
        std::chrono::system_clock::time_point time;
        nlohmann::json body;
    };

    void add(Event event);
    nlohmann::json toJson() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace standin
