/*
 * Counts joins under one mutex, so that end() can tell whether a join came after the launch that
 * launched() recorded.
 */
#include "AgentPassGate.h"

AgentPassGate& AgentPassGate::shared() {
    static platform::NoDestructor<AgentPassGate> gate;
    return gate.get();
}

bool AgentPassGate::begin() {
    std::lock_guard lock(mutex_);
    if (running_) {
        return false;
    }
    running_ = true;
    joins_ = 0;
    joinsAtLaunch_ = 0;
    started_ = false;
    return true;
}

bool AgentPassGate::join() {
    std::lock_guard lock(mutex_);
    if (!running_) {
        return false;
    }
    ++joins_;
    return true;
}

void AgentPassGate::launched(bool started) {
    std::lock_guard lock(mutex_);
    started_ = started;
    joinsAtLaunch_ = joins_;
}

bool AgentPassGate::end() {
    std::lock_guard lock(mutex_);
    // Two joins before a successful launch and one after give 3 > 2, hence true; a failed launch
    // gives false.
    const bool again = running_ && started_ && joins_ > joinsAtLaunch_;
    running_ = false;
    return again;
}
