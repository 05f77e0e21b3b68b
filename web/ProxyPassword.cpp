#include "ProxyPassword.h"

#include "CredentialStore.h"
#include "Log.h"
#include "Preferences.h"

namespace {

using platform::CredentialStore;
using platform::Preferences;

constexpr const char* kPasswordName = "password";

// The plain value an earlier version kept in the user's preferences, if any.
// Only the user's own layer counts: a launch argument or another layer's
// value under this key is not a stored password and must never overwrite the
// one in the credential store.
std::optional<std::string> legacyPassword(const Preferences& preferences) {
    const auto value = preferences.objectForKey(kPasswordName, Preferences::Level::User);
    if (!value) {
        return std::nullopt;
    }
    const std::string* text = value->get<std::string>();
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

bool removeLegacyPassword(Preferences& preferences) {
    preferences.setValue(kPasswordName, std::nullopt, Preferences::Level::User);
    return preferences.synchronize(Preferences::Level::User);
}

}  // namespace

std::optional<std::string> proxyPassword(Preferences& preferences, CredentialStore& store) {
    // A plain value is newer than the stored one: a successful move removes
    // it, so it is only there when no move has succeeded since it was written.
    if (const auto legacy = legacyPassword(preferences)) {
        if (!store.store(kPasswordName, *legacy)) {
            platform::Log::printLine(
                "proxyPassword() : The proxy password stays in the preferences until a secure "
                "credential store is available.");
        } else if (!removeLegacyPassword(preferences)) {
            platform::Log::printLine(
                "proxyPassword() : Unable to remove the proxy password from the preferences.");
        } else {
            platform::Log::printLine(
                "proxyPassword() : Moved the proxy password into the secure credential store.");
        }
        return legacy;
    }
    CredentialStore::Lookup found = store.lookup(kPasswordName);
    return found.status == CredentialStore::Status::Found ? std::move(found.value) : std::nullopt;
}

bool storeProxyPassword(Preferences& preferences, CredentialStore& store,
                        const std::string& password) {
    const bool kept = store.store(kPasswordName, password);
    if (!kept) {
        platform::Log::printLine(
            "storeProxyPassword() : No secure credential store is available: the proxy password "
            "is used in this run only and cannot be remembered for later runs.");
    }
    // A plain value left by an earlier version would otherwise win over the
    // new password; it is dropped even when the new one could not be kept,
    // since it is no longer the customer's choice.
    if (legacyPassword(preferences) && !removeLegacyPassword(preferences)) {
        platform::Log::printLine(
            "storeProxyPassword() : Unable to remove the proxy password from the preferences.");
    }
    return kept;
}
