#include "DiskImage.h"

#include <filesystem>
#include <mutex>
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

struct StandardTool {
    std::mutex lock;
    std::unique_ptr<DiskImageTool> tool;
};

StandardTool& standardTool() {
    static NoDestructor<StandardTool> standard;
    return standard.get();
}

}  // namespace

std::unique_ptr<DiskImageTool> makeDiskImageTool(std::string toolPath) {
    return std::make_unique<DiskImageProgram>(std::move(toolPath));
}

DiskImageTool& DiskImageTool::standard() {
    auto& standard = standardTool();
    std::lock_guard guard(standard.lock);
    if (!standard.tool) {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        standard.tool = makeDiskImageTool((executable.parent_path() / "ruvo-diskimage").string());
    }
    return *standard.tool;
}

void DiskImageTool::installStandard(std::unique_ptr<DiskImageTool> tool) {
    auto& standard = standardTool();
    std::lock_guard guard(standard.lock);
    standard.tool = std::move(tool);
}

}  // namespace platform
