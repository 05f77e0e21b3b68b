/*
 * Guards the report list with one mutex; toJson copies it whole into a JSON array, in arrival
 * order.
 */
#include "AgentReports.h"

namespace standin {

void AgentReports::add(nlohmann::json report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
}

nlohmann::json AgentReports::toJson() const {
    std::lock_guard lock(mutex_);
    return nlohmann::json(reports_);
}

void AgentReports::clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
}

}  // namespace standin
