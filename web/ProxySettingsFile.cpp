#include "ProxySettingsFile.h"

#include "Paths.h"

std::filesystem::path connectionSettingsPath() {
    return platform::Paths::libraryFolder() / "Logs" / "RuvoTessro" / "ConnectionSettings.plist";
}

void writeConnectionSettings() {}
