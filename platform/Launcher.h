#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Result.h"

namespace platform {

// Starts the bundle's program (Contents/Linux/<CFBundleExecutable>) with the
// arguments, detached: in a session of its own, with standard input, output
// and error on /dev/null and no other descriptor of this process. "Started"
// means the program was executed; this process never waits for it and leaves
// no zombie behind. Whether a second start reaches a running instance is the
// program's own business.
Status launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments);

// Starts a program (argv[0] is its path; no search, no shell) detached in the
// same way, without waiting for it.
Status startDetached(const std::vector<std::string>& argv);

// The two starts above as a service, so that what launches programs can be
// shown a start that fails, or one that only records what it was asked.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual Status launchApplication(const std::filesystem::path& bundlePath,
                                     const std::vector<std::string>& arguments) = 0;
    virtual Status startDetached(const std::vector<std::string>& argv) = 0;
};

// The functions above.
std::unique_ptr<Launcher> makeDetachedLauncher();

}  // namespace platform
