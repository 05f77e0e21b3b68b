#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The file operations the components reach through the session store's file
// manager. Failures come back as a description, never as an exception.
class FileManager {
public:
    virtual ~FileManager() = default;

    // The process's shared file manager.
    static FileManager& defaultManager();

    virtual bool fileExistsAtPath(const std::filesystem::path& path) const;
    // Creates the folder, with its intermediate folders when asked. An existing
    // folder counts as success. Returns the error's description on failure.
    virtual std::optional<std::string> createDirectoryAtPath(const std::filesystem::path& path,
                                                             bool withIntermediateDirectories);
    // Size in bytes of the item at the path, absent when it cannot be read.
    virtual std::optional<std::uintmax_t> fileSizeAtPath(const std::filesystem::path& path) const;
    // Removes a file or a whole folder; links are removed, never followed.
    virtual std::optional<std::string> removeItemAtPath(const std::filesystem::path& path);
    // Copies a file or folder to a destination that must not exist yet.
    virtual std::optional<std::string> copyItemAtPath(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination);
};

}  // namespace platform
