#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// The copy is made beside the destination under a hidden name holding
// kPartialCopyMarker and renamed into place when whole, so an item at the
// destination is never a copy that was cut short; a copy that fails removes
// what it made and leaves an existing destination untouched. With `bounds`,
// a copy that would write more entries below the item, or more bytes of
// files, than they allow fails as soon as it would, with the error number
// EFBIG.
struct CopyBounds {
    std::uint64_t maxEntries = 0;
    std::uint64_t maxBytes = 0;
};
Status copyItemOutOfVolume(const std::string& source, const std::string& destination,
                           std::optional<CopyBounds> bounds = std::nullopt);

// Part of the name a copy has while it is made ("." <name> <marker>
// <process identity> "-" <n>, see ProcessIdentity.h): what a killed copy
// leaves behind carries it.
inline constexpr const char* kPartialCopyMarker = ".partial-";

// Removes from `folder` the partial copies of processes that no longer run,
// the leftovers of a copy that was killed; those of a running process stay.
// Returns how many went.
Result<std::size_t> sweepPartialCopies(const std::string& folder);

}  // namespace platform
