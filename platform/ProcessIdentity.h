#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A process as it can be recognised later, by this program or another: its
// id alone could by then name an unrelated process, so the kernel's start
// time of the process and the boot it ran in go with it.
struct ProcessIdentity {
    pid_t pid = 0;
    // Clock ticks after boot, field 22 of /proc/<pid>/stat.
    unsigned long long startTime = 0;
    // /proc/sys/kernel/random/boot_id without its dashes.
    std::string bootId;

    bool operator==(const ProcessIdentity&) const = default;
};

// The calling process; absent only where /proc cannot be read.
std::optional<ProcessIdentity> currentProcessIdentity();

// The process running now under `pid`, absent when none does.
std::optional<ProcessIdentity> processIdentityOf(pid_t pid);

// Whether the process still runs: same id, same start, same boot, and not a
// zombie waiting for its parent.
bool processIsRunning(const ProcessIdentity& process);

// "<pid>-<start time>-<boot id>", safe in a file name and one field of a
// blank-separated record.
std::string identityText(const ProcessIdentity& process);
std::optional<ProcessIdentity> parseIdentityText(std::string_view text);

}  // namespace platform
