#include "Launcher.h"

#include <glib.h>
#include <unistd.h>

#include "Bundle.h"
#include "GLibHolders.h"

namespace platform {

namespace {

void startNewSession(gpointer) {
    ::setsid();
}

}  // namespace

Status launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments) {
    const auto bundle = Bundle::atPath(bundlePath);
    if (!bundle) {
        return Error("No application bundle at " + bundlePath.string());
    }
    const auto executable = bundle->executableName();
    // The name comes from the bundle's own Info.plist: it may only name a
    // file in Contents/Linux, never a path elsewhere.
    if (!executable || executable->empty() || executable->find('/') != std::string::npos ||
        *executable == "." || *executable == "..") {
        return Error("The bundle at " + bundlePath.string() + " names no program to start");
    }
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back((bundlePath / "Contents" / "Linux" / *executable).string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return startDetached(argv);
}

Status startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return Error("No program to start");
    }
    std::vector<gchar*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv) {
        arguments.push_back(const_cast<gchar*>(argument.c_str()));
    }
    arguments.push_back(nullptr);

    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice and waits for the
    // intermediate child, so the program is reparented and never becomes our
    // zombie; an exec failure still comes back through GLib's report pipe.
    // GLib closes every descriptor but the standard three in the child.
    const auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    GError* rawError = nullptr;
    const bool spawned = g_spawn_async(nullptr, arguments.data(), nullptr, flags, startNewSession,
                                       nullptr, nullptr, &rawError);
    GErrorHolder error(rawError);
    if (!spawned) {
        return Error(error ? error->message : "Could not start " + argv.front());
    }
    return {};
}

namespace {

class DetachedLauncher final : public Launcher {
public:
    Status launchApplication(const std::filesystem::path& bundlePath,
                             const std::vector<std::string>& arguments) override {
        return platform::launchApplication(bundlePath, arguments);
    }
    Status startDetached(const std::vector<std::string>& argv) override {
        return platform::startDetached(argv);
    }
};

}  // namespace

std::unique_ptr<Launcher> makeDetachedLauncher() {
    return std::make_unique<DetachedLauncher>();
}

}  // namespace platform
