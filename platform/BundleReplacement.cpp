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

#include "Bundle.h"
#include "CodeSignature.h"
#include "FileIo.h"
#include "FileManager.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;

Error failure(const char* what, const fs::path& path, int error) {
    return Error(std::string(what) + " " + path.string() + ": " + std::strerror(error), error);
}

Status copyFileContents(int from, int to, const fs::path& source) {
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
            if (copied > 0) {
                if (auto written = writeAll(
                        to, std::string_view(buffer.data(), static_cast<std::size_t>(copied)));
                    !written) {
                    return failure("Could not write the copy of", source,
                                   written.error().errorNumber());
                }
            }
        }
        if (copied == 0) {
            return {};
        }
        if (copied < 0 && errno != EINTR) {
            return failure("Could not copy", source, errno);
        }
    }
}

Status copyEntry(int sourceParent, int destinationParent, const char* name,
                 const fs::path& sourcePath);

// Copies the entries of the open folder `sourceFd` into the open, empty
// folder `destinationFd`. Every step is relative to the open folders, so a
// link swapped in for a folder while copying is copied as a link, never
// entered.
Status copyFolderContents(int sourceFd, int destinationFd, const fs::path& sourcePath) {
    const auto names = folderEntries(sourceFd);
    if (!names) {
        return failure("Could not read", sourcePath, names.error().errorNumber());
    }
    for (const auto& name : *names) {
        if (auto copied = copyEntry(sourceFd, destinationFd, name.c_str(), sourcePath / name);
            !copied) {
            return copied;
        }
    }
    return {};
}

Status copyEntry(int sourceParent, int destinationParent, const char* name,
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
        return {};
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
        if (auto copied = copyFolderContents(from.get(), to.get(), sourcePath); !copied) {
            return copied;
        }
        if (::fchmod(to.get(), kFolderMode) != 0) {
            return failure("Could not set the mode of the copy of", sourcePath, errno);
        }
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        return Error("A bundle holds only files, folders and links: " + sourcePath.string());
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
    if (auto copied = copyFileContents(from.get(), to.get(), sourcePath); !copied) {
        return copied;
    }
    // fchmod, not the creation mode, so the process's umask cannot change it.
    if (::fchmod(to.get(), mode) != 0) {
        return failure("Could not set the mode of the copy of", sourcePath, errno);
    }
    // Start writing the file out now, so the flush before the swap finds
    // little left to wait for.
    ::sync_file_range(to.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

// Copies the folder `source` into the existing, empty folder `destination`.
Status copyTreeInto(const fs::path& source, const fs::path& destination) {
    UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) {
        return failure("Could not open", source, errno);
    }
    UniqueFd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid()) {
        return failure("Could not open", destination, errno);
    }
    if (auto copied = copyFolderContents(from.get(), to.get(), source); !copied) {
        return copied;
    }
    if (::fchmod(to.get(), kFolderMode) != 0) {
        return failure("Could not set the mode of", destination, errno);
    }
    return {};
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
        FileManager().removeItemAtPath(leftover).ignore();
    }
}

Status flushFolder(const fs::path& folder, bool wholeFileSystem) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return failure("Could not open", folder, errno);
    }
    const int result = wholeFileSystem ? ::syncfs(fd.get()) : ::fsync(fd.get());
    if (result != 0) {
        return failure("Could not flush", folder, errno);
    }
    return {};
}

}  // namespace

Status checkPublisherSignature(const fs::path& bundle) {
    return verifyBundleSignature(bundle.string());
}

Status copyBundleWithSafeModes(const fs::path& source, const fs::path& destination) {
    if (::mkdir(destination.c_str(), 0700) != 0) {
        return failure("Could not create", destination, errno);
    }
    if (auto copied = copyTreeInto(source, destination); !copied) {
        FileManager().removeItemAtPath(destination).ignore();
        return copied;
    }
    return {};
}

Result<ReplacedBundle, ReplacementError> replaceBundle(const fs::path& source,
                                                       const fs::path& target,
                                                       const BundleCheck& check,
                                                       SwapMethod method) {
    using Step = ReplacementError::Step;
    const auto fail = [](Step step, Error error) {
        return ReplacementError{std::move(error), step};
    };
    const fs::path parent = target.parent_path();
    removeLeftovers(target);

    // mkdtemp makes the folder owner-only; the copy opens it up at its end.
    std::string pattern = (parent / (newCopyPrefix(target) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(Step::Copy, failure("Could not create a folder in", parent, errno));
    }
    const fs::path fresh = pattern;
    auto discardFresh = [&fresh] { FileManager().removeItemAtPath(fresh).ignore(); };

    if (auto copied = copyTreeInto(source, fresh); !copied) {
        discardFresh();
        return fail(Step::Copy, copied.error());
    }
    // The rename must not reach the disk before the files it makes visible.
    // The flush waits for the disk and the check reads the cached copy, so
    // the two run side by side.
    Status flushed;
    std::thread flusher([&flushed, &fresh] { flushed = flushFolder(fresh, true); });
    const Status checked = check(fresh);
    flusher.join();
    if (!checked) {
        discardFresh();
        return fail(Step::VerifyCopy, checked.error());
    }
    if (!flushed) {
        discardFresh();
        return fail(Step::Copy, flushed.error());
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
    flushFolder(parent, false).ignore();

    ReplacedBundle replaced;
    if (!old.empty()) {
        replaced.oldBundleRemoval = FileManager().removeItemAtPath(old);
        if (!replaced.oldBundleRemoval) {
            replaced.leftOldBundle = old;
        }
    }
    return replaced;
}

const char* describe(ReplacementError::Step step) {
    switch (step) {
        case ReplacementError::Step::Copy:
            return "copy";
        case ReplacementError::Step::VerifyCopy:
            return "verification of the copy";
        case ReplacementError::Step::Swap:
            return "swap";
    }
    return "unknown";
}

Replaceability replaceabilityOf(const std::filesystem::path& target) {
    if (const auto bundle = Bundle::atPath(target); bundle && bundle->installedByPackageManager()) {
        return Replaceability::PackageManaged;
    }
    // The copy is made beside the target and exchanged with it by a rename
    // in the same folder, so that folder is what must let this process in
    // and write. In a folder with the sticky bit only a bundle's owner may
    // move it.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return Replaceability::NotReplaceableByUser;
    }
    struct stat folderInfo {};
    struct stat targetInfo {};
    if (::stat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_ISVTX) != 0 &&
        ::lstat(target.c_str(), &targetInfo) == 0 && ::geteuid() != 0 &&
        targetInfo.st_uid != ::geteuid() && folderInfo.st_uid != ::geteuid()) {
        return Replaceability::NotReplaceableByUser;
    }
    return Replaceability::Replaceable;
}

}  // namespace platform
