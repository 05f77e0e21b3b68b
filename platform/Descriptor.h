#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Owns an open file descriptor and closes it on every way out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// The names in the open folder `folderFd` except "." and "..", sorted, read
// in full before the caller changes anything (removing entries while the
// folder is being read may skip some). Nothing, with errno set, when the
// folder cannot be read. `folderFd` stays open and usable.
std::optional<std::vector<std::string>> folderEntries(int folderFd);

}  // namespace platform
