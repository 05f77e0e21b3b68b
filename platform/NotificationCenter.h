#pragma once

#include <functional>
#include <string>

namespace platform {

// The in-process notification centre: observers register a handler for a
// name and a post runs every matching handler synchronously, on the posting
// thread, before it returns.
class NotificationCenter {
public:
    // The process's default centre.
    static NotificationCenter& defaultCenter();

    // `observer` only identifies the registration, for removeObserver().
    void addObserver(const void* observer, std::string name, std::function<void()> handler);
    // Removes every registration of `observer`.
    void removeObserver(const void* observer);
    void postNotificationName(const std::string& name);
};

}  // namespace platform
