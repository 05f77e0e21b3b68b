#include "Bundle.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "PropertyList.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Reads one byte past what a property list may hold, so a bundle from
// outside cannot make the reader hold a file of any size (or a link to an
// endless device) in memory; the parser refuses what is too long.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes(kMaximumPropertyListBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::optional<std::string> stringEntry(const PlistDict& info, std::string_view key) {
    if (const PlistValue* value = info.find(key)) {
        if (const auto* text = value->get<std::string>()) {
            return *text;
        }
    }
    return std::nullopt;
}

// The kernel appends " (deleted)" to the link once an update has removed the
// file the process was started from; only the folders above it matter here,
// and those keep their names.
std::optional<fs::path> runningExecutable() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return executable;
}

}  // namespace

std::optional<Bundle> Bundle::atPath(const fs::path& bundlePath) {
    std::error_code error;
    if (!fs::is_directory(bundlePath, error)) {
        return std::nullopt;
    }
    Bundle bundle;
    bundle.path_ = bundlePath;
    // A bundle without a readable Info.plist is still a bundle; it only has
    // no identity, and callers fall back to their built-in values.
    if (auto bytes = readFile(bundlePath / "Contents" / "Info.plist")) {
        if (auto info = parsePropertyList(*bytes)) {
            if (const auto* dict = info->get<PlistDict>()) {
                bundle.identifier_ = stringEntry(*dict, "CFBundleIdentifier");
                bundle.executable_ = stringEntry(*dict, "CFBundleExecutable");
                bundle.shortVersion_ = stringEntry(*dict, "CFBundleShortVersionString");
                bundle.installedByPackageManager_ =
                    stringEntry(*dict, kInstalledByKey) == kPackageManager;
            }
        }
    }
    return bundle;
}

std::optional<Bundle> Bundle::main() {
    static const std::optional<Bundle> mainBundle = []() -> std::optional<Bundle> {
        const auto executable = runningExecutable();
        if (!executable) {
            return std::nullopt;
        }
        const fs::path programFolder = executable->parent_path();
        const fs::path contents = programFolder.parent_path();
        if (programFolder.filename() != "Linux" || contents.filename() != "Contents") {
            return std::nullopt;
        }
        return atPath(contents.parent_path());
    }();
    return mainBundle;
}

}  // namespace platform
