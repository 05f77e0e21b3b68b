#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace standin {

// What the stand-in agent reported after each start, since the last reset;
// tests read them through the control port.
class AgentReports {
public:
    void add(nlohmann::json report);
    nlohmann::json toJson() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> reports_;
};

}  // namespace standin
