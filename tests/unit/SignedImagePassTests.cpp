// The steps of the signed-image pass against a disk-image tool that only
// prints what a mount would; the volumes' content is laid out by the tests.
// The whole pass runs for real, with the real tool, in the test world.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Files.h"
#include "Paths.h"
#include "SignedImagePass.h"
#include "StatusText.h"
#include "TempFolder.h"
#include "TestBundles.h"
#include "TestServices.h"

namespace {

namespace fs = std::filesystem;

class PrintingDiskImageTool : public platform::DiskImageTool {
public:
    platform::DiskImageToolRun mount(const std::string&) override { return {status, output}; }
    platform::DiskImageToolRun detach(const std::string& mountPoint) override {
        detached.push_back(mountPoint);
        return {0, ""};
    }

    int status = 0;
    std::string output;
    std::vector<std::string> detached;
};

class SignedImagePassTest : public testing::Test {
protected:
    void SetUp() override {
        auto tool = std::make_unique<PrintingDiskImageTool>();
        tool_ = tool.get();
        own_.diskImages = std::move(tool);
    }

    static std::string printed(const fs::path& mountPoint) {
        return "image.dmg\tsquashfs\t" + mountPoint.string() + "\n";
    }

    platform::Services services() const { return own_.services(); }

    TempFolder temp;
    ScopedHome home{temp / "home", true};
    PrintingDiskImageTool* tool_ = nullptr;

private:
    TestServices own_;
};

// A volume that stands at the image's mount point without this pass's
// mount having made it (a killed run's, another pass's) is never read.
TEST_F(SignedImagePassTest, copiesOnlyFromTheVolumeItsOwnMountAttached) {
    const fs::path volume = platform::Paths::volumesFolder() / "Ruvo";
    writeWholeFile(volume / "companion", "from the volume");
    struct Case {
        const char* name;
        std::optional<std::string> output;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"attached by this pass", printed(volume), true},
        {"not attached yet", std::nullopt, false},
        {"the mount failed", "", false},
        {"another volume name", printed(platform::Paths::volumesFolder() / "Ruvo 2"), false},
        {"outside the volumes folder", printed(temp / "Ruvo"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedImagePass pass(temp / "image.dmg", "Ruvo", services());
        if (c.output) {
            tool_->output = *c.output;
            (void)pass.attach();
        }
        const fs::path destination = temp / "out" / c.name;
        fs::create_directories(destination.parent_path());

        const auto copied = pass.copyOut("companion", destination);

        EXPECT_EQ(copied.ok(), c.copied) << failureText(copied);
        EXPECT_EQ(readWholeFile(destination), c.copied ? "from the volume" : "");
    }
}

TEST_F(SignedImagePassTest, checksOnlyWhatStandsOnItsVolumeAndForgetsItWhenDetached) {
    const fs::path volume = platform::Paths::volumesFolder() / "Pellar Plugin";
    TestBundles::make(volume / "Unsigned.app", {});
    SignedImagePass pass(temp / "image.dmg", "Pellar Plugin", services());
    tool_->output = printed(volume);
    (void)pass.attach();

    EXPECT_FALSE(pass.verifyOnVolume("Unsigned.app"));
    EXPECT_TRUE(pass.verifyOnVolume("Absent.app")) << "nothing there, nothing to refuse";
    EXPECT_EQ(pass.attachedMountPoint(), volume.string());

    (void)pass.detach("/somewhere/else");
    EXPECT_EQ(pass.attachedMountPoint(), volume.string());
    (void)pass.detach(volume.string());
    EXPECT_EQ(pass.attachedMountPoint(), std::nullopt);
    EXPECT_FALSE(pass.attachedVolume());
    EXPECT_EQ(tool_->detached, (std::vector<std::string>{"/somewhere/else", volume.string()}));
}

TEST_F(SignedImagePassTest, storesADownloadOverAnEarlierImage) {
    SignedImagePass pass(temp / "support/image.dmg", "Ruvo", services());
    writeWholeFile(pass.imagePath(), "an earlier, longer image");
    writeWholeFile(temp / "download", "fresh");

    const auto stored = pass.store(temp / "download");

    ASSERT_TRUE(stored) << failureText(stored);
    EXPECT_EQ(readWholeFile(pass.imagePath()), "fresh");
    EXPECT_TRUE(pass.deleteImage());
    EXPECT_FALSE(fs::exists(pass.imagePath()));
    EXPECT_FALSE(pass.store(temp / "no such download"));
}

}  // namespace
