#include "Descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace platform {

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<std::vector<std::string>> folderEntries(int folderFd) {
    // fdopendir takes over the descriptor it is given, so it gets its own,
    // close-on-exec: a program that another thread starts meanwhile must not
    // inherit it.
    const int listing = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) {
        return std::nullopt;
    }
    DIR* folder = fdopendir(listing);
    if (folder == nullptr) {
        const int error = errno;
        close(listing);
        errno = error;
        return std::nullopt;
    }
    // The duplicate shares the reading position with `folderFd`.
    rewinddir(folder);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    const int error = errno;
    closedir(folder);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace platform
