#include "DiskImage.h"

#include <filesystem>
#include <utility>

#include "NoDestructor.h"
#include "Process.h"

namespace platform {

namespace {

class DiskImageProgram final : public DiskImageTool {
public:
    explicit DiskImageProgram(std::string toolPath) : toolPath_(std::move(toolPath)) {}

    DiskImageToolRun mount(const std::string& imagePath) override {
        return run({toolPath_, "mount", imagePath});
    }
    DiskImageToolRun detach(const std::string& mountPoint) override {
        return run({toolPath_, "detach", mountPoint});
    }

private:
    static DiskImageToolRun run(const std::vector<std::string>& argv) {
        auto result = runProcess(argv, OutputHandling::Capture);
        return {result.terminationStatus, std::move(result.standardOutput)};
    }

    std::string toolPath_;
};

// The tool that ships beside the running executable. Should the executable's
// path be unreadable, the tool path stays empty and every run fails, rather
// than finding some "ruvo-diskimage" through PATH.
}  // namespace

std::unique_ptr<DiskImageTool> makeBundledDiskImageTool() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) {
        return makeDiskImageTool("");
    }
    return makeDiskImageTool((executable.parent_path() / "ruvo-diskimage").string());
}

std::unique_ptr<DiskImageTool> makeDiskImageTool(std::string toolPath) {
    return std::make_unique<DiskImageProgram>(std::move(toolPath));
}

}  // namespace platform
