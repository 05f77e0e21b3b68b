/*
 * Secrets live in a map guarded by one mutex that every method holds throughout, and switching the
 * store off makes lookup, store and remove refuse without touching the map, so its contents are
 * back once it is switched on.
 */
#include "FakeCredentialStore.h"

#include <memory>

platform::CredentialStore::Lookup FakeCredentialStore::lookup(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!available_) {
        return {Status::Unavailable, std::nullopt};
    }
    const auto found = secrets_.find(name);
    if (found == secrets_.end()) {
        return {Status::NotFound, std::nullopt};
    }
    return {Status::Found, found->second};
}

bool FakeCredentialStore::store(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (!available_) {
        return false;
    }
    secrets_[name] = value;
    return true;
}

bool FakeCredentialStore::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!available_) {
        return false;
    }
    // Erasing a name that is not held still counts as success.
    secrets_.erase(name);
    return true;
}

void FakeCredentialStore::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

// Ignores availability, so a test can inspect what is held even while lookup answers Unavailable.
std::optional<std::string> FakeCredentialStore::secret(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = secrets_.find(name);
    return found != secrets_.end() ? std::optional<std::string>(found->second) : std::nullopt;
}
