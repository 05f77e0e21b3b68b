#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
    // The exit status, or -1 when the program could not be started or did
    // not exit normally (then `error` says why).
    int terminationStatus = -1;
    std::string standardOutput;
    std::string error;
};

enum class OutputHandling {
    // The child writes to this process's standard output (the log file).
    Inherit,
    // The child's standard output is read to its end through a pipe.
    Capture,
    // The child's standard error joins the captured output.
    CaptureWithErrors,
};

// Runs a program (argv[0] is its path; no search, no shell) and waits for it
// to exit. Descriptors other than the standard three are not inherited.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         OutputHandling output = OutputHandling::Inherit);

// The processes this one started that still run (ended ones that wait to be
// collected do not count).
std::vector<pid_t> runningChildProcesses();

}  // namespace platform
