#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Result.h"

namespace platform {

// Checks a bundle.
using BundleCheck = std::function<Status(const std::filesystem::path&)>;

// The publisher's signature check, as BundleCheck.
Status checkPublisherSignature(const std::filesystem::path& bundle);

// Copies a bundle tree to `destination` (which must not exist) with modes
// that no other user can change: folders 0755, files 0644, or 0755 where the
// source file is executable; links stay links; never setuid, setgid or
// sticky. A copy that fails halfway is removed again.
Status copyBundleWithSafeModes(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// Why a replacement stopped before the new bundle sat at the target, which
// then still holds the old one.
struct ReplacementError : Error {
    enum class Step { Copy, VerifyCopy, Swap };
    Step step = Step::Copy;
};

// A replacement that put the new bundle at the target.
struct ReplacedBundle {
    // Removing the previous bundle afterwards; when that failed, the previous
    // bundle lies at `leftOldBundle`.
    Status oldBundleRemoval;
    std::filesystem::path leftOldBundle;
};

// How the new bundle takes the old one's place: one exchanging rename, or,
// where the file system cannot exchange, moving the old one aside first and
// back again if the new one cannot follow.
enum class SwapMethod { Exchange, RenameAside };

// Replaces the bundle at `target` with a copy of `source` so that the target
// always holds one complete bundle, old or new, whatever happens and even
// when the process is killed: the copy goes into a new folder beside the
// target (the same file system), is checked, is flushed to disk, and is
// exchanged with the target in one rename (falling back to RenameAside where
// the file system has no exchange); only then is the old bundle
// removed. Leftovers of an earlier, interrupted replacement of the same target
// are removed first, except a previous bundle that was moved aside while the
// target is missing: that one is put back. When the target does not exist,
// the copy is renamed into place.
Result<ReplacedBundle, ReplacementError> replaceBundle(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const BundleCheck& check = checkPublisherSignature, SwapMethod method = SwapMethod::Exchange);

// The name of a step, for log lines.
const char* describe(ReplacementError::Step step);

// Whether this process may put another bundle in the place of the one at
// `target`.
enum class Replaceability {
    Replaceable,
    // The package manager installed it and owns its files: replacing them
    // would leave its database describing something else, whoever runs
    // the application.
    PackageManaged,
    // This process cannot write the bundle or the folder that holds it, so
    // a replacement would fail part-way.
    NotReplaceableByUser,
};
Replaceability replaceabilityOf(const std::filesystem::path& target);

}  // namespace platform
