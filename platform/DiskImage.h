#pragma once

#include <memory>
#include <string>

namespace platform {

struct DiskImageToolRun {
    // The tool's exit status; -1 when it could not be run.
    int terminationStatus = -1;
    // Everything it printed on its standard output.
    std::string standardOutput;
};

// The disk-image tool: attaches an image under the private volumes folder and
// detaches it again. Callers wait for it.
class DiskImageTool {
public:
    virtual ~DiskImageTool() = default;

    // Runs "mount IMAGE"; the last output line ends, after a tab, with the
    // mount point.
    virtual DiskImageToolRun mount(const std::string& imagePath) = 0;
    // Runs "detach MOUNTPOINT".
    virtual DiskImageToolRun detach(const std::string& mountPoint) = 0;

    // The tool that ships beside the application's executable, unless a test
    // installed another.
    static DiskImageTool& standard();
    static void installStandard(std::unique_ptr<DiskImageTool> tool);
};

// The disk-image tool at `toolPath`.
std::unique_ptr<DiskImageTool> makeDiskImageTool(std::string toolPath);

}  // namespace platform
