#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// An application bundle: a folder "Name.app" with Contents/Info.plist,
// Contents/Linux/<executable> and Contents/Resources/.
class Bundle {
public:
    // The running program's bundle, found from its executable's path
    // (/proc/self/exe, two folders up: .../Name.app/Contents/Linux/program).
    // Absent when the program does not sit inside a bundle, as a test binary
    // does not. Looked up once, at the first call.
    static std::optional<Bundle> main();
    // Absent when the path is not a folder. A folder without a readable
    // Contents/Info.plist is a bundle without identity: its identifier,
    // executable and version are absent, as are entries that are not texts.
    static std::optional<Bundle> atPath(const std::filesystem::path& bundlePath);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path resourcesPath() const { return path_ / "Contents" / "Resources"; }
    std::optional<std::string> identifier() const { return identifier_; }
    std::optional<std::string> shortVersion() const { return shortVersion_; }
    std::optional<std::string> executableName() const { return executable_; }
    // Whether the package manager installed this bundle: its package build
    // names it so in Info.plist (kInstalledByKey = kPackageManager), inside
    // the signed bundle. A per-user installation or a plain copy does not.
    bool installedByPackageManager() const { return installedByPackageManager_; }

    static constexpr const char* kInstalledByKey = "RuvoInstalledBy";
    static constexpr const char* kPackageManager = "package";

private:
    std::filesystem::path path_;
    std::optional<std::string> identifier_;
    std::optional<std::string> shortVersion_;
    std::optional<std::string> executable_;
    bool installedByPackageManager_ = false;
};

}  // namespace platform
