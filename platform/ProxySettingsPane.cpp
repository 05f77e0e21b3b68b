/*
 * Looks for an installed desktop settings program and starts it detached at its proxy page. The
 * pane holds an ordered list of commands and tries each program name against the folders of a PATH
 * text; the first match wins. Availability and opening each run that search afresh, so neither
 * depends on an earlier call and a program installed meanwhile is found.
 */
#include "ProxySettingsPane.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "Launcher.h"
#include "NoDestructor.h"

namespace platform {

namespace {

std::optional<std::string> findProgram(const std::string& name, std::string_view searchPath) {
    std::size_t start = 0;
    // For "/usr/bin:/bin" (size 13) the folders start at 0 and 9; the next start, 14, is past the
    // size and ends the loop.
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) {
            end = searchPath.size();
        }
        const std::string_view folder = searchPath.substr(start, end - start);
        // An empty entry would mean the working folder, which is not a place
        // to start programs from.
        if (!folder.empty() && folder.front() == '/') {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            std::error_code error;
            // Folders can carry the execute bit too, hence the regular-file test; its error_code
            // form yields false for a missing path instead of throwing.
            if (std::filesystem::is_regular_file(candidate, error) &&
                access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

class DesktopProxySettingsPane final : public ProxySettingsPane {
public:
    DesktopProxySettingsPane(std::vector<SettingsCommand> commands,
                             std::optional<std::string> searchPath)
        : commands_(std::move(commands)), searchPath_(std::move(searchPath)) {}

    bool isAvailable() const override { return firstInstalled().has_value(); }

    bool open() override {
        const auto argv = firstInstalled();
        // Detached like any program the application starts, and its chatter
        // stays out of the log file.
        return argv && startDetached(*argv).ok();
    }

private:
    // The first of the commands whose program is installed, with the
    // program's full path.
    std::optional<SettingsCommand> firstInstalled() const {
        const char* environmentPath = std::getenv("PATH");
        // A search path that is present but empty still replaces PATH, and then nothing is found.
        const std::string searchPath =
            searchPath_ ? *searchPath_ : (environmentPath ? environmentPath : "");
        for (const SettingsCommand& command : commands_) {
            if (command.empty()) {
                continue;
            }
            if (const auto program = findProgram(command.front(), searchPath)) {
                // Changes a copy, so commands_ keeps the bare name for the next search.
                SettingsCommand argv = command;
                argv.front() = *program;
                return argv;
            }
        }
        return std::nullopt;
    }

    std::vector<SettingsCommand> commands_;
    std::optional<std::string> searchPath_;
};

}  // namespace

std::vector<SettingsCommand> desktopProxySettingsCommands() {
    const SettingsCommand gnome = {"gnome-control-center", "network"};
    const SettingsCommand kde = {"systemsettings", "kcm_proxy"};
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // A substring test, because the variable may be a colon-separated list; unset means GNOME
    // first.
    if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos) {
        return {kde, gnome};
    }
    return {gnome, kde};
}

std::unique_ptr<ProxySettingsPane> makeDesktopProxySettingsPane(
    std::vector<SettingsCommand> commands, std::optional<std::string> searchPath) {
    return std::make_unique<DesktopProxySettingsPane>(std::move(commands), std::move(searchPath));
}

}  // namespace platform
