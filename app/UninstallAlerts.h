#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Alert.h"

// Every alert of the uninstall command, its texts in one place; the command
// decides which to show.
namespace UninstallAlerts {

// Why the installation for all users stayed when the user's part was done.
enum class KeptBecause {
    // The user dismissed the request for administrator rights.
    RightsNotGiven,
    // The authorisation service said no.
    RightsRefused,
    // Nothing on this computer could ask for them.
    RightsUnavailable,
    // The removal ran with the rights and did not finish; the detail says
    // what is still there.
    RemovalFailed,
};

struct SystemWideKept {
    std::filesystem::path location;
    KeptBecause reason = KeptBecause::RightsUnavailable;
    // For RemovalFailed: the lines of the script's account of what is still
    // there, possibly empty.
    std::string detail;
};

// Nothing at either install location. `runningBundle` is where this copy
// runs from, when that is neither of them.
platform::Alert notInstalled(const std::filesystem::path& systemWideInstall,
                             const std::filesystem::path& userInstall,
                             const std::optional<std::filesystem::path>& runningBundle);
// Names each installation that is there; `asksForRights` when removing the
// system-wide one will ask for administrator rights.
platform::Alert confirmation(const std::optional<std::filesystem::path>& systemWideInstall,
                             const std::optional<std::filesystem::path>& userInstall,
                             bool asksForRights);
platform::Alert scriptMissing();
platform::Alert preparationFailed(const std::string& details);
platform::Alert success();
// The user's part is done, the system-wide installation stayed.
platform::Alert systemWideKept(const SystemWideKept& kept);
// The user's part failed. `output` is the script's; `copy` the script's
// private copy, which the user can run again.
platform::Alert failure(const std::string& output, const std::filesystem::path& copy,
                        const std::optional<SystemWideKept>& alsoKept);

// The script's output as the failure alert shows it: banner lines ("=====")
// and blank lines dropped, or a fixed text when nothing is installed or
// nothing was said.
std::string failureDetail(const std::string& output);
// The entries the script lists as still present after an incomplete run,
// one a line; empty when it lists none.
std::string stillPresent(const std::string& output);

}  // namespace UninstallAlerts
