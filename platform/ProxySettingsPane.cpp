#include "ProxySettingsPane.h"

#include <glib.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "NoDestructor.h"
#include "StandardInstance.h"

namespace platform {

namespace {

std::optional<std::string> findProgram(const std::string& name, std::string_view searchPath) {
    std::size_t start = 0;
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

    bool open() override {
        const char* environmentPath = std::getenv("PATH");
        const std::string searchPath =
            searchPath_ ? *searchPath_ : (environmentPath ? environmentPath : "");
        for (const SettingsCommand& command : commands_) {
            if (command.empty()) {
                continue;
            }
            const auto program = findProgram(command.front(), searchPath);
            if (!program) {
                continue;
            }
            std::vector<gchar*> argv;
            argv.push_back(const_cast<gchar*>(program->c_str()));
            for (std::size_t i = 1; i < command.size(); ++i) {
                argv.push_back(const_cast<gchar*>(command[i].c_str()));
            }
            argv.push_back(nullptr);
            // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through
            // an intermediate child, so it is detached from this process and
            // never left as a zombie; descriptors beyond the standard three are
            // closed in it. Its chatter stays out of the log file.
            return g_spawn_async(
                nullptr, argv.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
        }
        return false;
    }

private:
    std::vector<SettingsCommand> commands_;
    std::optional<std::string> searchPath_;
};

StandardInstance<ProxySettingsPane>& standardPane() {
    static NoDestructor<StandardInstance<ProxySettingsPane>> slot(
        [] { return makeDesktopProxySettingsPane(); });
    return slot.get();
}

}  // namespace

std::vector<SettingsCommand> desktopProxySettingsCommands() {
    const SettingsCommand gnome = {"gnome-control-center", "network"};
    const SettingsCommand kde = {"systemsettings", "kcm_proxy"};
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos) {
        return {kde, gnome};
    }
    return {gnome, kde};
}

std::unique_ptr<ProxySettingsPane> makeDesktopProxySettingsPane(
    std::vector<SettingsCommand> commands, std::optional<std::string> searchPath) {
    return std::make_unique<DesktopProxySettingsPane>(std::move(commands), std::move(searchPath));
}

ProxySettingsPane& ProxySettingsPane::standard() {
    return standardPane().get();
}

void ProxySettingsPane::installStandard(std::unique_ptr<ProxySettingsPane> pane) {
    standardPane().install(std::move(pane));
}

}  // namespace platform
