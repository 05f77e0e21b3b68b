/*
 * Names each download after its owning process, so that a later sweep can tell leftovers from live
 * files. The prefix and the sweep share one format: the identity written into the name is parsed
 * back and checked against running processes, so both must change together.
 */
#include "DownloadFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "FileIo.h"
#include "Paths.h"
#include "ProcessIdentity.h"

namespace platform {

namespace {

constexpr std::string_view kPrefix = "download-";

}  // namespace

std::filesystem::path downloadsFolderPath() {
    return Paths::cacheHome() / RUVO_APP_ID / "downloads";
}

std::string downloadFilePrefix() {
    // Built on the first call and then reused, so the prefix stays the same for the life of the
    // process.
    static const std::string prefix = [] {
        const auto self = currentProcessIdentity();
        return std::string(kPrefix) +
               (self ? identityText(*self) : std::to_string(getpid()) + "-0-0") + "-";
    }();
    return prefix;
}

Result<std::size_t> sweepAbandonedDownloads() {
    const auto folder = downloadsFolderPath();
    UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.valid()) {
        // No folder means nothing to sweep, which is success.
        if (errno == ENOENT) {
            return std::size_t{0};
        }
        return Error::fromErrno(folder.string(), errno);
    }
    const auto names = folderEntries(folderFd.get());
    if (!names) {
        return names.error().within(folder.string());
    }
    std::size_t removed = 0;
    for (const auto& name : *names) {
        if (!std::string_view(name).starts_with(kPrefix)) {
            continue;
        }
        // "download-<identity>-<six characters>"; a name without a readable
        // owner is of an older form, which no running download writes.
        const auto last = name.rfind('-');
        // In "download-41-0-0-Ab12Cd" the last dash is at 15, giving the owner "41-0-0";
        // "download-abc" has its last dash at 8, inside the prefix, so no owner.
        const auto owner = last > kPrefix.size() ? parseIdentityText(std::string_view(name).substr(
                                                       kPrefix.size(), last - kPrefix.size()))
                                                 : std::nullopt;
        if (owner && processIsRunning(*owner)) {
            continue;
        }
        // A file already gone still counts as removed; another failure ends the sweep, leaving
        // later names untouched.
        if (unlinkat(folderFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return Error::fromErrno((folder / name).string(), errno);
        }
        ++removed;
    }
    return removed;
}

}  // namespace platform
