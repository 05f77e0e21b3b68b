#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The desktop's own proxy settings, opened for the user.
class ProxySettingsPane {
public:
    virtual ~ProxySettingsPane() = default;

    // Whether this desktop has a settings program to open, so that a page
    // offers the button only where it does something.
    virtual bool isAvailable() const = 0;

    // Starts the settings program without waiting for it. False when this
    // desktop has none or it could not be started.
    virtual bool open() = 0;
};

// A settings program and the arguments that take it to its proxy page.
using SettingsCommand = std::vector<std::string>;

// GNOME's and KDE's settings programs, the current desktop's first
// (XDG_CURRENT_DESKTOP).
std::vector<SettingsCommand> desktopProxySettingsCommands();

// Runs the first of `commands` whose program is an executable file in one of
// the folders of `searchPath` (a PATH text; the process's PATH when absent).
std::unique_ptr<ProxySettingsPane> makeDesktopProxySettingsPane(
    std::vector<SettingsCommand> commands = desktopProxySettingsCommands(),
    std::optional<std::string> searchPath = std::nullopt);

}  // namespace platform
