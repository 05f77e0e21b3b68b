#pragma once

#include <unistd.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Result.h"

// Descriptor helpers for every layer: they live in the lowest library, the
// one the signing tool links alone.
namespace platform {

// Owns a file descriptor and closes it on every way out of a scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The system's text for an errno value.
std::string errorText(int error);

// The failures below carry the system's error number and its text, for the
// caller to put its context in front (`error().within(path)`).

// The names in the open folder `folderFd` except "." and "..", sorted, read
// in full before the caller changes anything (removing entries while the
// folder is being read may skip some). `folderFd` stays open and usable.
Result<std::vector<std::string>> folderEntries(int folderFd);

// What is left to read in the open file `fd`, no more than `limit` bytes;
// the error number is EFBIG when the file holds more than `limit`.
Result<std::string> readToEnd(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `content`, retrying short writes.
Status writeAll(int fd, std::string_view content);

}  // namespace platform
