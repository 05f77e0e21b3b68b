/*
 * Opens or creates a file, refusing a link, and keeps an exclusive lock through the returned
 * object's descriptor.
 */
#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
    UniqueFd descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!descriptor.valid()) {
        return Error::fromErrno("cannot open " + file.string(), errno);
    }
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
    if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        return Error::fromErrno("cannot lock " + file.string(), errno);
    }
    return InstanceLock(std::move(descriptor));
}

}  // namespace platform
