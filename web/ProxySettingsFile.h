#pragma once

#include <filesystem>

namespace platform {
class CredentialStore;
class Preferences;
}  // namespace platform
#include <optional>
#include <string>

// The agent reads its proxy settings from "ConnectionSettings.plist" in the
// user's log folder (<library>/Logs/RuvoTessro), not from our preferences.

// Where that file lives.
std::filesystem::path connectionSettingsPath();

// Copies the stored proxy settings (the preferences' host, port,
// authRequired and userName, and proxyPassword()) into the file, creating it
// or merging into the one that exists. `passwordOfThisRun`, the password
// the page sent in this run when no credential store could keep it, stands
// in for the stored one. Incomplete or out-of-range settings
// write nothing; an existing file that is not a property-list dictionary is
// left untouched. Failures are reported only through log lines of
// setupProxyDetails(), the bridge operation that calls this.
void writeConnectionSettings(platform::Preferences& preferences,
                             platform::CredentialStore& credentials,
                             const std::optional<std::string>& passwordOfThisRun = std::nullopt);
