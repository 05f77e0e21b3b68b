#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes, even where a test took away the owner's
// access to a folder inside it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

// Points HOME and the XDG base folders into a folder for the object's life,
// and puts the previous values back afterwards. With `privateRuntime` the
// runtime folder (and so the volumes folder) moves there too.
class ScopedHome {
public:
    explicit ScopedHome(const std::filesystem::path& home, bool privateRuntime = false);
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
