#include "BundleReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "CodeSignature.h"
#include "FileIo.h"
#include "FileManager.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;

std::string failure(const char* what, const fs::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::optional<std::string> copyFileContents(int from, int to, const fs::path& source) {
    // copy_file_range keeps the bytes inside the kernel; read and write serve
    // where it does not apply (another file system type, an old kernel).
    bool inKernel = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t copied = -1;
        if (inKernel) {
            copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (copied < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
        } else {
            buffer.resize(1 << 20);
            copied = ::read(from, buffer.data(), buffer.size());
            if (copied > 0 &&
                !writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(copied)))) {
                return failure("Could not write the copy of", source, errno);
            }
        }
        if (copied == 0) {
            return std::nullopt;
        }
        if (copied < 0 && errno != EINTR) {
            return failure("Could not copy", source, errno);
        }
    }
}

std::optional<std::string> copyEntry(int sourceParent, int destinationParent, const char* name,
                                     const fs::path& sourcePath);

// Copies the entries of the open folder `sourceFd` into the open, empty
// folder `destinationFd`. Every step is relative to the open folders, so a
// link swapped in for a folder while copying is copied as a link, never
// entered.
std::optional<std::string> copyFolderContents(int sourceFd, int destinationFd,
                                              const fs::path& sourcePath) {
    const auto names = folderEntries(sourceFd);
    if (!names) {
        return failure("Could not read", sourcePath, errno);
    }
    for (const auto& name : *names) {
        if (auto error = copyEntry(sourceFd, destinationFd, name.c_str(), sourcePath / name)) {
            return error;
        }
    }
    return std::nullopt;
}

std::optional<std::string> copyEntry(int sourceParent, int destinationParent, const char* name,
                                     const fs::path& sourcePath) {
    struct stat status {};
    if (::fstatat(sourceParent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failure("Could not read", sourcePath, errno);
    }
    if (S_ISLNK(status.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(status.st_size) + 1);
        const ssize_t length = ::readlinkat(sourceParent, name, target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            return failure("Could not read the link", sourcePath, length < 0 ? errno : EIO);
        }
        target[static_cast<std::size_t>(length)] = '\0';
        if (::symlinkat(target.data(), destinationParent, name) != 0) {
            return failure("Could not create the link for", sourcePath, errno);
        }
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        UniqueFd from(
            ::openat(sourceParent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from.valid()) {
            return failure("Could not open", sourcePath, errno);
        }
        // Owner-only while it fills, so nobody else can put anything inside.
        if (::mkdirat(destinationParent, name, 0700) != 0) {
            return failure("Could not create the folder for", sourcePath, errno);
        }
        UniqueFd to(
            ::openat(destinationParent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to.valid()) {
            return failure("Could not open the copy of", sourcePath, errno);
        }
        if (auto error = copyFolderContents(from.get(), to.get(), sourcePath)) {
            return error;
        }
        if (::fchmod(to.get(), kFolderMode) != 0) {
            return failure("Could not set the mode of the copy of", sourcePath, errno);
        }
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        return "A bundle holds only files, folders and links: " + sourcePath.string();
    }
    UniqueFd from(::openat(sourceParent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) {
        return failure("Could not open", sourcePath, errno);
    }
    const mode_t mode = (status.st_mode & 0111) != 0 ? kExecutableMode : kFileMode;
    UniqueFd to(::openat(destinationParent, name,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) {
        return failure("Could not create the copy of", sourcePath, errno);
    }
    if (auto error = copyFileContents(from.get(), to.get(), sourcePath)) {
        return error;
    }
    // fchmod, not the creation mode, so the process's umask cannot change it.
    if (::fchmod(to.get(), mode) != 0) {
        return failure("Could not set the mode of the copy of", sourcePath, errno);
    }
    // Start writing the file out now, so the flush before the swap finds
    // little left to wait for.
    ::sync_file_range(to.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return std::nullopt;
}

// Copies the folder `source` into the existing, empty folder `destination`.
std::optional<std::string> copyTreeInto(const fs::path& source, const fs::path& destination) {
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) {
        return failure("Could not open", source, errno);
    }
    UniqueFd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid()) {
        return failure("Could not open", destination, errno);
    }
    if (auto error = copyFolderContents(from.get(), to.get(), source)) {
        return error;
    }
    if (::fchmod(to.get(), kFolderMode) != 0) {
        return failure("Could not set the mode of", destination, errno);
    }
    return std::nullopt;
}

// The names an interrupted replacement of `target` leaves beside it.
std::string newCopyPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".new-";
}
std::string oldCopyPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".old-";
}

bool entryExists(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A move-aside swap interrupted between its two renames leaves no bundle at
// the target and the previous one, complete, beside it: that one goes back
// before anything else is removed.
void removeLeftovers(const fs::path& target) {
    const fs::path parent = target.parent_path();
    const std::string newPrefix = newCopyPrefix(target);
    const std::string oldPrefix = oldCopyPrefix(target);
    std::error_code error;
    std::vector<fs::path> leftovers;
    std::vector<fs::path> setAside;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(newPrefix, 0) == 0) {
            leftovers.push_back(it->path());
        } else if (name.rfind(oldPrefix, 0) == 0) {
            setAside.push_back(it->path());
        }
    }
    for (const auto& old : setAside) {
        if (entryExists(target) || ::rename(old.c_str(), target.c_str()) != 0) {
            leftovers.push_back(old);
        }
    }
    for (const auto& leftover : leftovers) {
        FileManager::defaultManager().removeItemAtPath(leftover);
    }
}

std::optional<std::string> flushFolder(const fs::path& folder, bool wholeFileSystem) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return failure("Could not open", folder, errno);
    }
    const int result = wholeFileSystem ? ::syncfs(fd.get()) : ::fsync(fd.get());
    if (result != 0) {
        return failure("Could not flush", folder, errno);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> checkPublisherSignature(const fs::path& bundle) {
    const SignatureCheck check = verifyBundleSignature(bundle.string());
    if (check.valid) {
        return std::nullopt;
    }
    return check.failure.empty() ? std::string("the signature does not verify") : check.failure;
}

std::optional<std::string> copyBundleWithSafeModes(const fs::path& source,
                                                   const fs::path& destination) {
    if (::mkdir(destination.c_str(), 0700) != 0) {
        return failure("Could not create", destination, errno);
    }
    if (auto error = copyTreeInto(source, destination)) {
        FileManager::defaultManager().removeItemAtPath(destination);
        return error;
    }
    return std::nullopt;
}

BundleReplacementOutcome replaceBundle(const fs::path& source, const fs::path& target,
                                       const BundleCheck& check, SwapMethod method) {
    using Step = BundleReplacementOutcome::Step;
    BundleReplacementOutcome outcome;
    auto fail = [&outcome](Step step, std::string error) {
        outcome.failedStep = step;
        outcome.error = std::move(error);
        return outcome;
    };
    const fs::path parent = target.parent_path();
    removeLeftovers(target);

    // mkdtemp makes the folder owner-only; the copy opens it up at its end.
    std::string pattern = (parent / (newCopyPrefix(target) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(Step::Copy, failure("Could not create a folder in", parent, errno));
    }
    const fs::path fresh = pattern;
    auto discardFresh = [&fresh] { FileManager::defaultManager().removeItemAtPath(fresh); };

    if (auto error = copyTreeInto(source, fresh)) {
        discardFresh();
        return fail(Step::Copy, *error);
    }
    // The rename must not reach the disk before the files it makes visible.
    // The flush waits for the disk and the check reads the cached copy, so
    // the two run side by side.
    std::optional<std::string> flushError;
    std::thread flusher([&flushError, &fresh] { flushError = flushFolder(fresh, true); });
    const auto checkError = check(fresh);
    flusher.join();
    if (checkError) {
        discardFresh();
        return fail(Step::VerifyCopy, *checkError);
    }
    if (flushError) {
        discardFresh();
        return fail(Step::Copy, *flushError);
    }

    fs::path old = fresh;
    if (!entryExists(target)) {
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            discardFresh();
            return fail(Step::Swap, failure("Could not move the new bundle to", target, error));
        }
        old.clear();
    } else {
        bool exchanged = false;
        if (method == SwapMethod::Exchange) {
            if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
                0) {
                exchanged = true;
            } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                const int error = errno;
                discardFresh();
                return fail(Step::Swap,
                            failure("Could not exchange the new bundle with", target, error));
            }
        }
        if (!exchanged) {
            // Without an exchange there is a moment with no bundle at the
            // target; the old one waits beside it and goes back on failure.
            const std::string suffix =
                fresh.filename().string().substr(newCopyPrefix(target).size());
            old = parent / (oldCopyPrefix(target) + suffix);
            if (::rename(target.c_str(), old.c_str()) != 0) {
                const int error = errno;
                discardFresh();
                return fail(Step::Swap, failure("Could not move aside", target, error));
            }
            if (::rename(fresh.c_str(), target.c_str()) != 0) {
                const int error = errno;
                ::rename(old.c_str(), target.c_str());
                discardFresh();
                return fail(Step::Swap, failure("Could not move the new bundle to", target, error));
            }
        }
    }
    flushFolder(parent, false);
    outcome.replaced = true;

    if (!old.empty()) {
        if (auto error = FileManager::defaultManager().removeItemAtPath(old)) {
            outcome.failedStep = Step::RemoveOld;
            outcome.error = *error;
            outcome.leftOldBundle = old;
        }
    }
    return outcome;
}

const char* describe(BundleReplacementOutcome::Step step) {
    switch (step) {
        case BundleReplacementOutcome::Step::None:
            return "none";
        case BundleReplacementOutcome::Step::Copy:
            return "copy";
        case BundleReplacementOutcome::Step::VerifyCopy:
            return "verification of the copy";
        case BundleReplacementOutcome::Step::Swap:
            return "swap";
        case BundleReplacementOutcome::Step::RemoveOld:
            return "removal of the old bundle";
    }
    return "unknown";
}

}  // namespace platform
