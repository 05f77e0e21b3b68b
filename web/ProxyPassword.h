#pragma once

#include <optional>
#include <string>

namespace platform {
class CredentialStore;
class Preferences;
}  // namespace platform

// The proxy password lives in the user's secure credential store under the
// name "password", never in the plain preferences.

// The stored password, absent when none is stored. A value that an earlier
// version left under the plain preference key "password" counts first: it is
// moved into the credential store and removed from the preferences once the
// store has kept it.
std::optional<std::string> proxyPassword(platform::Preferences& preferences,
                                         platform::CredentialStore& store);

// Keeps the password in the credential store and drops any plain value an
// earlier version left; true when the store kept it. With no credential
// store available the password is not kept anywhere, and one log line says
// that it cannot be remembered for later runs: the caller may hold it in
// memory for this run.
bool storeProxyPassword(platform::Preferences& preferences, platform::CredentialStore& store,
                        const std::string& password);
