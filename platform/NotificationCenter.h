#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The in-process notification centre: observers register a handler for a
// name and a post runs every matching handler synchronously, on the posting
// thread, before it returns.
//
// Safe to use from any thread. Handlers run outside the centre's lock, so a
// handler may add or remove observers, or post again; a registration removed
// while a post is under way is not called by that post any more.
class NotificationCenter {
public:
    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's default centre.
    static NotificationCenter& defaultCenter();

    // `observer` only identifies the registration, for removeObserver().
    void addObserver(const void* observer, std::string name, std::function<void()> handler);
    // Removes every registration of `observer`.
    void removeObserver(const void* observer);
    void postNotificationName(const std::string& name);

private:
    struct Registration {
        const void* observer;
        std::string name;
        std::function<void()> handler;
        std::atomic<bool> removed{false};
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace platform
