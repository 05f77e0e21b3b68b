#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Small application bundles for the update and replacement tests.
namespace TestBundles {

struct Layout {
    std::string version = "1.0.0";
    // Bytes of the large resource file, so a copy takes long enough to be
    // interrupted.
    std::uintmax_t largeFileBytes = 0;
    // Modes as a careless packager leaves them, world-writable (0777
    // programs and folders, 0666 files): deliberate, so tests can check that
    // the replacement installs the bundle with such modes stripped.
    bool carelessModes = false;
    // Marked in Info.plist as the package build marks its bundle.
    bool packageManaged = false;
};

// Writes "<path>" as a bundle: Info.plist with the version, an executable,
// two resources, a nested folder, a relative link, and the large file.
void make(const std::filesystem::path& path, const Layout& layout);

// One entry of a tree as a test compares it.
struct Entry {
    char kind = '?';      // 'f' file, 'd' folder, 'l' link
    std::string content;  // a file's bytes or a link's target
    mode_t mode = 0;      // permission bits, setuid/setgid/sticky included
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Every entry below `root`, by relative path; links are not followed.
Snapshot snapshot(const std::filesystem::path& root);

// Whether two snapshots hold the same entries with the same contents,
// leaving modes aside.
bool sameContent(const Snapshot& a, const Snapshot& b);

// The bundle's CFBundleShortVersionString, absent when it has none.
std::optional<std::string> versionOf(const std::filesystem::path& bundle);

// Signs a bundle with the signing tool and secret key; the tool's output on
// failure.
std::optional<std::string> sign(const std::filesystem::path& bundle, const std::string& tool,
                                const std::string& secretKey);

// Writes the signed manifest of a volume's top-level items into the folder,
// for the volume of the folder's name; the tool's output on failure.
std::optional<std::string> signVolume(const std::filesystem::path& volume, const std::string& tool,
                                      const std::string& secretKey);

}  // namespace TestBundles
