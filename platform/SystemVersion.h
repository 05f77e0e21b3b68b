#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The operating system's name and version, from the os-release file.
struct SystemVersion {
    std::optional<std::string> productName;
    std::optional<std::string> productVersion;

    // NAME and VERSION_ID of the first of /etc/os-release and
    // /usr/lib/os-release that can be read; both absent when neither can. A
    // file without VERSION_ID (a rolling release) gives BUILD_ID, then
    // VERSION; one without NAME gives "Linux", the format's own default.
    static SystemVersion current();
    // The same over other candidate files, first readable one wins.
    static SystemVersion fromFiles(const std::vector<std::filesystem::path>& candidates);
    // The fields of one file's text.
    static SystemVersion parse(const std::string& osRelease);

    // The name and the version, one blank between, leaving out a part that
    // is absent or empty; "Linux" when both are.
    std::string nameAndVersion() const;
};

}  // namespace platform
