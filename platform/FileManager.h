#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Result.h"

namespace platform {

// The file operations the components reach through the session store's file
// manager. Failures come back as a Status, never as an exception.
class FileManager {
public:
    virtual ~FileManager() = default;

    // The process's shared file manager: the application's services' one.
    static FileManager& defaultManager();

    // Follows a link at the path: a link to nothing does not count.
    virtual bool fileExistsAtPath(const std::filesystem::path& path) const;
    // Creates the folder, with its intermediate folders when asked. An existing
    // folder counts as success.
    virtual Status createDirectoryAtPath(const std::filesystem::path& path,
                                         bool withIntermediateDirectories);
    // Size in bytes of the item at the path (of a link itself, not of its
    // target), absent when it cannot be read.
    virtual std::optional<std::uintmax_t> fileSizeAtPath(const std::filesystem::path& path) const;
    // Removes a file or a whole folder; links are removed, never followed,
    // also while a folder is being emptied and with a trailing "/".
    virtual Status removeItemAtPath(const std::filesystem::path& path);
    // Copies a file or folder (links inside it stay links, modes are kept) to
    // a destination that must not exist yet and may not lie inside the
    // source. A copy that fails halfway is removed again.
    virtual Status copyItemAtPath(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);
    // Moves a file or folder to a destination on the same file system that
    // must not exist yet; a link is moved itself, not what it leads to.
    virtual Status moveItemAtPath(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);
};

}  // namespace platform
