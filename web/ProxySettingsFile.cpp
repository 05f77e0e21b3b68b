#include "ProxySettingsFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "BridgePayloads.h"
#include "Log.h"
#include "Paths.h"
#include "Preferences.h"
#include "PrivateFile.h"
#include "PropertyList.h"
#include "ProxyPassword.h"

namespace {

using platform::PlistDict;
using platform::PlistValue;

// The file carries the proxy password: only its user may read it, and the
// folders we make for it are private too. Folders that already exist (the
// log folder shares this one) keep their modes.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

constexpr std::int64_t kHighestPort = 65535;

template <class T>
std::optional<T> storedValue(const platform::Preferences& preferences, const std::string& key) {
    const auto value = preferences.objectForKey(key);
    if (!value) {
        return std::nullopt;
    }
    const T* typed = value->get<T>();
    return typed != nullptr ? std::optional<T>(*typed) : std::nullopt;
}

// The stored settings when they are complete, of their types and in range.
// The password counts only when the proxy needs it: without a credential
// store there is none but the one of this run, and a proxy without
// authentication must still reach the agent. It is asked for last, so that
// settings which write nothing neither reach the credential store nor log
// its lines.
std::optional<proxyDetails> storedSettings(platform::Preferences& preferences,
                                           platform::CredentialStore& credentials,
                                           const std::optional<std::string>& passwordOfThisRun) {
    auto host = storedValue<std::string>(preferences, "host");
    const auto port = storedValue<std::int64_t>(preferences, "port");
    const auto authRequired = storedValue<bool>(preferences, "authRequired");
    auto userName = storedValue<std::string>(preferences, "userName");
    if (!host || !port || !authRequired || !userName) {
        return std::nullopt;
    }
    if (host->empty() || *port < 0 || *port > kHighestPort) {
        return std::nullopt;
    }
    // Without authentication the credentials are never written.
    if (!*authRequired) {
        return proxyDetails{std::move(*host), *port, false, {}, {}};
    }
    auto password = passwordOfThisRun ? passwordOfThisRun : proxyPassword(preferences, credentials);
    if (!password) {
        return std::nullopt;
    }
    return proxyDetails{std::move(*host), *port, true, std::move(*userName), std::move(*password)};
}

bool fileExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

void mergeInto(const std::filesystem::path& path, const proxyDetails& settings) {
    const auto bytes = platform::readRegularFile(path);
    auto parsed = bytes ? platform::parsePropertyList(*bytes) : std::nullopt;
    PlistDict* dict = parsed ? parsed->get<PlistDict>() : nullptr;
    if (dict == nullptr) {
        return;
    }
    dict->set("ProxyIpAddress", PlistValue(settings.host));
    dict->set("ProxyServerPort", PlistValue(settings.port));
    if (settings.authRequired) {
        dict->set("UserName", PlistValue(settings.userName));
        dict->set("Password", PlistValue(settings.password));
    }
    const std::string xml = platform::serializePropertyListXml(*parsed);
    if (xml.empty() || !platform::replaceFileAtomically(path, xml, kFileMode)) {
        platform::Log::printLine(
            "setupProxyDetails() : Unable to write connection settings to "
            "ConnectionSettings.plist.");
    }
}

void create(const std::filesystem::path& path, const proxyDetails& settings) {
    const bool folderMade = platform::createFoldersWithMode(path.parent_path(), kFolderMode);
    PlistDict dict;
    dict.set("ProxyIpAddress", PlistValue(settings.host));
    dict.set("ProxyServerPort", PlistValue(settings.port));
    dict.set("UserName", PlistValue(settings.userName));
    dict.set("Password", PlistValue(settings.password));
    const std::string xml =
        folderMade ? platform::serializePropertyListXml(PlistValue(std::move(dict))) : "";
    if (xml.empty()) {
        platform::Log::printLine(
            "setupProxyDetails() : Unable to create the connection plist file at the desired "
            "path.");
        return;
    }
    platform::replaceFileAtomically(path, xml, kFileMode);
}

}  // namespace

std::filesystem::path connectionSettingsPath() {
    return platform::Paths::libraryFolder() / "Logs" / "RuvoTessro" / "ConnectionSettings.plist";
}

void writeConnectionSettings(platform::Preferences& preferences,
                             platform::CredentialStore& credentials,
                             const std::optional<std::string>& passwordOfThisRun) {
    const auto settings = storedSettings(preferences, credentials, passwordOfThisRun);
    if (!settings) {
        return;
    }
    const std::filesystem::path path = connectionSettingsPath();
    if (fileExists(path)) {
        mergeInto(path, *settings);
    } else {
        create(path, *settings);
    }
}
