#pragma once

#include <filesystem>

#include "FileIo.h"
#include "Result.h"

namespace platform {

// A lock that one process of this user holds for as long as it runs, where
// nothing else can tell that a copy of the application already runs (no
// session bus). It goes with the process, however the process ends.
class InstanceLock {
public:
    // Takes the lock on `file`, making the file when needed. An error whose
    // number is EWOULDBLOCK means another process holds it.
    static Result<InstanceLock> acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&&) = default;
    InstanceLock& operator=(InstanceLock&&) = default;

private:
    explicit InstanceLock(UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}

    // Never inherited: a child that outlives the process (the agent) must
    // not keep the lock.
    UniqueFd descriptor_;
};

}  // namespace platform
