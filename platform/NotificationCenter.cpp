/*
 * Keeps registrations in one vector behind one mutex, which is held to add, erase or copy entries
 * but released before handlers run. A post copies the matching shared pointers, then walks that
 * copy in the order the observers were added. An observer added during a post therefore waits for
 * the next one, while a removal reaches the copy through the flag it shares.
 */
#include "NotificationCenter.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "NoDestructor.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NoDestructor<NotificationCenter> center;
    return center.get();
}

void NotificationCenter::addObserver(const void* observer, std::string name,
                                     std::function<void()> handler) {
    auto registration = std::make_shared<Registration>();
    registration->observer = observer;
    registration->name = std::move(name);
    registration->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(registration));
}

void NotificationCenter::removeObserver(const void* observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [observer](const std::shared_ptr<Registration>& registration) {
        if (registration->observer != observer) {
            return false;
        }
        // Erasing the entry cannot reach a post that has already copied this pointer; the flag
        // can.
        registration->removed = true;
        return true;
    });
}

void NotificationCenter::postNotificationName(const std::string& name) {
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        std::copy_if(registrations_.begin(), registrations_.end(), std::back_inserter(matching),
                     [&name](const std::shared_ptr<Registration>& registration) {
                         return registration->name == name;
                     });
    }
    // The snapshot keeps each handler alive while it runs, even when it
    // removes its own registration.
    for (const auto& registration : matching) {
        // Tested before each call, so a handler can still stop a later one in the same snapshot.
        if (!registration->removed) {
            registration->handler();
        }
    }
}

}  // namespace platform
