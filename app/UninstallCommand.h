#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "Services.h"

// Where the uninstall command looks and what it copies; the standard()
// ones are the real install locations, the running bundle's removal script
// and the system's temporary folder.
struct UninstallPaths {
    std::filesystem::path systemWideInstall;
    std::filesystem::path userInstall;
    // Absent when the running program has no bundle.
    std::optional<std::filesystem::path> script;
    std::filesystem::path temporaryFolder;
    // Where the running copy's bundle is, absent when it has none.
    std::optional<std::filesystem::path> runningBundle;

    static UninstallPaths standard();
};

// What the command needs of the window's web engine: the engine writes the
// user's website data for as long as it runs, so it is stopped before that
// data is removed, and started again when the removal failed and the
// application stays.
struct UninstallWebEngine {
    std::function<void()> stop;
    std::function<void()> restart;
};

// The uninstall command: checks where the application is installed, asks
// for confirmation, and runs the removal script from a private copy in two
// parts: the system-wide installation with administrator rights, then the
// user's own copy and data without them, so the user's part is done even
// when the rights are not given. Reports the outcome in an alert. Main
// thread only; blocks while the script runs.
class UninstallCommand {
public:
    // True when the user's part was removed and the application should
    // quit. The alerts and the script run through `services`.
    static bool run(const platform::Services& services, const UninstallPaths& paths,
                    const UninstallWebEngine& webEngine);
};
