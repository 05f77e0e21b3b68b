#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// The process-wide instance of a replaceable service: built on first use by
// the default factory unless a test installed another. Replaced instances
// stay alive, since a caller may still hold the reference an earlier call
// gave it. Keep it in a NoDestructor, so it outlives every caller.
template <class Service>
class StandardInstance {
public:
    explicit StandardInstance(std::function<std::unique_ptr<Service>()> makeDefault)
        : makeDefault_(std::move(makeDefault)) {}

    Service& get() {
        std::lock_guard lock(mutex_);
        if (!current_) {
            current_ = makeDefault_();
        }
        return *current_;
    }

    // Returns the instance it replaced, which stays alive; null when there
    // was none.
    Service* install(std::unique_ptr<Service> service) {
        std::lock_guard lock(mutex_);
        Service* previous = current_.get();
        if (current_) {
            retired_.push_back(std::move(current_));
        }
        current_ = std::move(service);
        return previous;
    }

private:
    std::mutex mutex_;
    std::function<std::unique_ptr<Service>()> makeDefault_;
    std::unique_ptr<Service> current_;
    std::vector<std::unique_ptr<Service>> retired_;
};

}  // namespace platform
