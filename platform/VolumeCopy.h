#pragma once

#include <string>

#include "Result.h"

namespace platform {

// Copies a file, symbolic link or folder tree out of an attached disk-image
// volume to `destination`, which must not exist yet. The image's content is
// not trusted, so the copy:
// - never follows a link: a link inside a copied folder is copied as a link
//   only when its target is relative and resolves inside that folder; a link
//   given as `source` itself only when its target stays inside the folder
//   that holds it; any other link fails the copy;
// - gives regular files their mode without group and other write and without
//   the setuid, setgid and sticky bits; folders likewise, always with full
//   access for their owner;
// - fails on devices, FIFOs and sockets.
// A copy that fails removes what it made and leaves an existing destination
// untouched.
Status copyItemOutOfVolume(const std::string& source, const std::string& destination);

}  // namespace platform
