#include "FileIo.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace platform::codesign {

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::optional<std::vector<std::string>> namesInFolder(int folderFd) {
    // fdopendir takes over the descriptor it is given, so it gets its own.
    const int listingFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) {
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listingFd), closedir);
    if (!listing) {
        const int error = errno;
        close(listingFd);
        errno = error;
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* child = readdir(listing.get())) {
        const std::string_view name = child->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        errno = 0;
    }
    if (const int error = errno; error != 0) {
        listing.reset();
        errno = error;
        return std::nullopt;
    }
    return names;
}

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t count = write(fd, content.data(), content.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

}  // namespace platform::codesign
