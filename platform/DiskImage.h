#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Result.h"
#include "VolumeName.h"

namespace platform {

struct DiskImageToolRun {
    // The tool's exit status; -1 when it could not be run.
    int terminationStatus = -1;
    // Everything it printed on its standard output.
    std::string standardOutput;
};

// The disk-image tool (tools/ruvo-diskimage): attaches a squashfs image under
// the private volumes folder (Paths::volumesFolder()) and detaches it again.
// Callers wait for it. Its command line:
//
//   ruvo-diskimage mount IMAGE
//     Reads the volume name from the file ".VolumeName" at the image's root
//     (one trailing line break dropped; empty names, names that start with
//     ".", contain "/" or control characters, or are longer than 255 bytes
//     are refused) and attaches the image read-only at
//     <volumes folder>/<volume name>: mounted with squashfuse, or, where FUSE
//     is unavailable or RUVO_DISKIMAGE_EXTRACT=1 is set, extracted into that
//     folder. The only line on standard output is
//     "<image path>\t<how>\t<mount point>", <how> being "squashfs" or
//     "extracted". A volume the tool attached there for a process that no
//     longer runs (its records name the process that asked, the tool's
//     parent) is detached first; fails when the volume there belongs to a
//     process that still runs, or the mount point was not made by the tool.
//   ruvo-diskimage detach MOUNTPOINT
//     Unmounts or removes a volume the tool attached, then the mount point.
//     Refuses anything else: paths outside the volumes folder, links, folders
//     it did not make.
//
// Both exit with status 0 on success; otherwise non-zero with one line on
// standard error ("nothing to detach" included).
class DiskImageTool {
public:
    virtual ~DiskImageTool() = default;

    // Runs "mount IMAGE"; the last output line ends, after a tab, with the
    // mount point.
    virtual DiskImageToolRun mount(const std::string& imagePath) = 0;
    // Runs "detach MOUNTPOINT".
    virtual DiskImageToolRun detach(const std::string& mountPoint) = 0;
};

// The disk-image tool at `toolPath`.
std::unique_ptr<DiskImageTool> makeDiskImageTool(std::string toolPath);

// The tool that ships beside the running executable.
std::unique_ptr<DiskImageTool> makeBundledDiskImageTool();

}  // namespace platform
