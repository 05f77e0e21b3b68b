/*
 * Creates folders with an exact mode, reads regular files, and replaces files by staging. A
 * replacement is written and flushed under a random hidden name beside its target and only then
 * renamed over it, because rename is atomic only within one filesystem. Descriptors are held by
 * UniqueFd, so early returns close them. Failure is reported through the return value.
 */
#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace platform {

namespace fs = std::filesystem;

namespace {

// Sixteen hex digits and the terminating NUL fill the 17 bytes. Each thread has its own generator,
// so no lock is needed. A repeated name does no harm, since O_EXCL decides whether it is free.
std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

}  // namespace

bool createFoldersWithMode(const fs::path& folder, mode_t mode) {
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        // A trailing slash yields an empty last part, and the root always exists; neither is a
        // folder to make.
        if (part.empty() || partial == partial.root_path()) {
            continue;
        }
        if (::mkdir(partial.c_str(), mode) == 0) {
            // mkdir applies the umask; the folder gets the mode asked for.
            if (::chmod(partial.c_str(), mode) != 0) {
                return false;
            }
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> readRegularFile(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the descriptor, so the file checked is the file read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    auto bytes = readToEnd(fd.get());
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool replaceFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temporary;
    int created = -1;
    for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
        temporary = folder / ("." + path.filename().string() + "." + randomSuffix());
        created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         S_IRUSR | S_IWUSR);
        // Only a name already taken is worth another try; other errors would come back each time.
        if (created < 0 && errno != EEXIST) {
            return false;
        }
    }
    UniqueFd fd(created);
    if (!fd.valid()) {
        return false;
    }
    // Once fsync has succeeded the bytes are on disk; close adds nothing to
    // check.
    const bool written =
        ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), bytes).ok() && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() >= 0) {
        ::fsync(folderFd.get());
    }
    return true;
}

}  // namespace platform
