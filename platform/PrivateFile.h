#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FileIo.h"

namespace platform {

// File operations for files that hold secrets and are read by other
// programs: nothing is ever written through a link, and a reader sees either
// the old content or the whole new one.

// Creates `folder` and every missing folder above it with exactly `mode`,
// whatever the umask. Folders that exist keep their own mode. False when a
// folder could not be made or the path is not a folder afterwards.
bool createFoldersWithMode(const std::filesystem::path& folder, mode_t mode);

// The content of the regular file at `path`, without following a link in its
// last component. Absent when it is missing, a link, not a regular file or
// unreadable.
std::optional<std::string> readRegularFile(const std::filesystem::path& path);

// Replaces `path` with a new file of `mode` holding `bytes`: the bytes go to
// a new file in the same folder (created exclusively, never through a link),
// are flushed to disk, and the new file is renamed over the old one; the
// folder is flushed too. A link at `path` is replaced, not followed. The
// folder must exist. False, with `path` untouched, when any step failed.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace platform
