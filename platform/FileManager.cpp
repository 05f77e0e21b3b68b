#include "FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "FileIo.h"
#include "NoDestructor.h"
#include "Services.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

Error describe(std::string_view action, const fs::path& path, const std::error_code& error) {
    std::string text(action);
    text += " '";
    text += path.string();
    text += "': ";
    text += error.message();
    return Error(std::move(text), error.category() == std::generic_category() ? error.value() : 0);
}

std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Removes `name` inside the open folder `parentFd`. Every step is relative to
// an open descriptor and opens folders with O_NOFOLLOW, so a link swapped in
// for a folder while the tree is being removed is unlinked, never entered.
std::error_code removeEntry(int parentFd, const char* name) {
    struct stat info {};
    if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return lastError();
    }
    if (!S_ISDIR(info.st_mode)) {
        return unlinkat(parentFd, name, 0) == 0 ? std::error_code() : lastError();
    }

    const UniqueFd folder(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        return lastError();
    }
    const auto children = folderEntries(folder.get());
    if (!children) {
        return {children.error().errorNumber(), std::generic_category()};
    }
    for (const std::string& child : *children) {
        if (std::error_code error = removeEntry(folder.get(), child.c_str())) {
            return error;
        }
    }
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? std::error_code() : lastError();
}

// std::filesystem::copy_file reports a short copy, whatever stopped it, as an
// input/output error; this copy keeps the system's own reason, so a full
// disk reads as one. The copy gets the source's permission bits, as
// copy_file gives them.
std::error_code copyRegularFile(const fs::path& source, const fs::path& destination) {
    const UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!from.valid() || ::fstat(from.get(), &status) != 0) {
        return lastError();
    }
    UniqueFd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       status.st_mode & 07777));
    if (!to.valid()) {
        return lastError();
    }
    bool plainCopy = false;
    for (;;) {
        if (!plainCopy) {
            const ssize_t copied =
                ::copy_file_range(from.get(), nullptr, to.get(), nullptr, 1 << 30, 0);
            if (copied > 0) {
                continue;
            }
            if (copied == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            // File systems or kernels that cannot copy between these two
            // files in the kernel get the copy through a buffer.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                return lastError();
            }
            plainCopy = true;
        }
        char buffer[128 * 1024];
        const ssize_t read = ::read(from.get(), buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return lastError();
        }
        if (read == 0) {
            break;
        }
        if (const auto written = writeAll(to.get(), std::string_view(buffer, read)); !written) {
            const int number = written.error().errorNumber();
            return {number != 0 ? number : EIO, std::generic_category()};
        }
    }
    if (::fchmod(to.get(), status.st_mode & 07777) != 0) {
        return lastError();
    }
    // Closed here, so a failure to write the last bytes is seen.
    return ::close(to.release()) == 0 ? std::error_code() : lastError();
}

std::error_code copyEntry(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(source, error);
    if (error) {
        return error;
    }
    switch (status.type()) {
        case fs::file_type::symlink: {
            const fs::path target = fs::read_symlink(source, error);
            if (!error) {
                fs::create_symlink(target, destination, error);
            }
            return error;
        }
        case fs::file_type::regular:
            return copyRegularFile(source, destination);
        case fs::file_type::directory: {
            fs::create_directory(destination, error);
            if (error) {
                return error;
            }
            // The folder stays writable for its owner while it is filled, so a
            // read-only source folder can still be copied; its own mode is
            // applied once its content is in place.
            fs::permissions(destination, fs::perms::owner_all, fs::perm_options::add, error);
            if (error) {
                return error;
            }
            for (fs::directory_iterator it(source, error), end; !error && it != end;
                 it.increment(error)) {
                error = copyEntry(it->path(), destination / it->path().filename());
                if (error) {
                    return error;
                }
            }
            if (!error) {
                fs::permissions(destination, status.permissions(), fs::perm_options::replace,
                                error);
            }
            return error;
        }
        default:
            return std::make_error_code(std::errc::operation_not_supported);
    }
}

bool isWithin(const fs::path& candidate, const fs::path& folder) {
    std::error_code error;
    const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
    if (error) {
        return false;
    }
    const fs::path resolvedCandidate = fs::weakly_canonical(candidate, error);
    if (error) {
        return false;
    }
    auto folderPart = resolvedFolder.begin();
    auto candidatePart = resolvedCandidate.begin();
    for (; folderPart != resolvedFolder.end(); ++folderPart, ++candidatePart) {
        if (folderPart->empty()) {
            continue;
        }
        if (candidatePart == resolvedCandidate.end() || *candidatePart != *folderPart) {
            return false;
        }
    }
    return true;
}

}  // namespace

FileManager& FileManager::defaultManager() {
    return applicationServices().files;
}

bool FileManager::fileExistsAtPath(const fs::path& path) const {
    std::error_code error;
    return fs::exists(path, error);
}

Status FileManager::createDirectoryAtPath(const fs::path& path, bool withIntermediateDirectories) {
    std::error_code error;
    if (withIntermediateDirectories) {
        fs::create_directories(path, error);
    } else {
        fs::create_directory(path, error);
    }
    std::error_code statusError;
    if (fs::is_directory(path, statusError)) {
        return {};
    }
    if (!error) {
        error = std::make_error_code(std::errc::file_exists);
    }
    return describe("Could not create the folder", path, error);
}

std::optional<std::uintmax_t> FileManager::fileSizeAtPath(const fs::path& path) const {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(info.st_size);
}

Status FileManager::removeItemAtPath(const fs::path& path) {
    // The last component is the item itself: "link/" names the link, not the
    // folder it points to.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const fs::path item(text);
    const fs::path name = item.filename();
    if (name.empty() || name == "." || name == ".." || item == "/") {
        return describe("Could not remove", path,
                        std::make_error_code(std::errc::invalid_argument));
    }
    const fs::path parent = item.has_parent_path() ? item.parent_path() : fs::path(".");
    const UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid()) {
        return describe("Could not remove", path, lastError());
    }
    if (std::error_code error = removeEntry(parentFd.get(), name.c_str())) {
        return describe("Could not remove", path, error);
    }
    return {};
}

Status FileManager::copyItemAtPath(const fs::path& source, const fs::path& destination) {
    const std::string action = "Could not copy '" + source.string() + "' to";
    std::error_code error;
    const fs::file_status sourceStatus = fs::symlink_status(source, error);
    if (error || !fs::exists(sourceStatus)) {
        return describe("Could not copy", source,
                        error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (fs::exists(fs::symlink_status(destination, error))) {
        return describe(action, destination, std::make_error_code(std::errc::file_exists));
    }
    if (fs::is_directory(sourceStatus) && isWithin(destination, source)) {
        return describe(action, destination, std::make_error_code(std::errc::invalid_argument));
    }
    error = copyEntry(source, destination);
    if (error) {
        // The destination did not exist before, so whatever stands there now
        // is this copy's partial result.
        removeItemAtPath(destination).ignore();
        return describe(action, destination, error);
    }
    return {};
}

Status FileManager::moveItemAtPath(const fs::path& source, const fs::path& destination) {
    // RENAME_NOREPLACE refuses an existing destination in the same step as
    // the move; file systems without it get the check just before.
    int moved =
        ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(destination, ignored))) {
            errno = EEXIST;
        } else {
            moved = ::rename(source.c_str(), destination.c_str());
        }
    }
    if (moved != 0) {
        const std::error_code error = lastError();
        return describe("Could not move '" + source.string() + "' to", destination, error);
    }
    return {};
}

}  // namespace platform
