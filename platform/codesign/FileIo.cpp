/*
 * Lists folders and reads or writes whole files through descriptors the caller has opened. None of
 * the functions closes the caller's descriptor, and failures carry the system's error number and
 * text without a path, which the caller adds.
 */
#include "FileIo.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform {

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

namespace {

Error systemError(int error) {
    return Error(errorText(error), error);
}

}  // namespace

Result<std::vector<std::string>> folderEntries(int folderFd) {
    // fdopendir takes over the descriptor it is given, so it gets its own,
    // close-on-exec: a program that another thread starts meanwhile must not
    // inherit it.
    const int listing = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) {
        return systemError(errno);
    }
    DIR* folder = fdopendir(listing);
    if (folder == nullptr) {
        const int error = errno;
        // A failed fdopendir has not taken the descriptor, so it is closed here.
        close(listing);
        return systemError(error);
    }
    // The duplicate shares the reading position with `folderFd`.
    rewinddir(folder);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before the loop and saved before closedir can change it.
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
        return systemError(error);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> readToEnd(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count == 0) {
            return bytes;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno);
        }
        // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes held, 2 more pass and 3 fail.
        if (static_cast<std::size_t>(count) > limit - bytes.size()) {
            return systemError(EFBIG);
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

Status writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t count = write(fd, content.data(), content.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return systemError(errno);
        }
        // After a short write, say 5 of 8 bytes, the next round goes on with the last 3.
        content.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

}  // namespace platform
