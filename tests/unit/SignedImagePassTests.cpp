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

// The configured status and output are returned whatever image is asked for, and nothing is really
// attached. A detach always succeeds and is recorded in order, so the tests can tell both which
// mount points were given up and how often.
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
        // The raw pointer is taken before ownership moves into own_. It stays valid only while
        // own_.diskImages keeps this tool.
        tool_ = tool.get();
        own_.diskImages = std::move(tool);
    }

    static std::string printed(const fs::path& mountPoint) {
        // Three fields parted by tabs, with the mount point last and a newline after it. A blank
        // at the end of a volume name thus remains part of the field.
        return "image.dmg\tsquashfs\t" + mountPoint.string() + "\n";
    }

    platform::Services services() const { return own_.services(); }

    // Must stand before home, which is built from a path inside it; members are destroyed in
    // reverse order, so the folder also outlives home.
    TempFolder temp;
    ScopedHome home{temp / "home", true};
    PrintingDiskImageTool* tool_ = nullptr;

private:
    TestServices own_;
};

// Lays out a volume with one companion file and its signed manifest.
fs::path signedVolume(const fs::path& volume, const std::string& companion) {
    // Written before the signing so that the manifest covers it. An item added afterwards makes
    // verifyVolume fail, as a later test shows.
    writeWholeFile(volume / "companion", companion);
    if (auto failure = TestBundles::signVolume(volume, RUVO_CODESIGN_TOOL, RUVO_TEST_SIGNING_KEY)) {
        // A non-fatal failure, because the fatal assertions cannot be used in a function that
        // returns a value. The path is returned even then, and the calling test goes on.
        ADD_FAILURE() << *failure;
    }
    return volume;
}

// A volume that stands at the image's mount point without this pass's
// mount having made it (a killed run's, another pass's) is never read.
TEST_F(SignedImagePassTest, copiesOnlyFromTheVolumeItsOwnMountAttached) {
    const fs::path volume =
        signedVolume(platform::Paths::volumesFolder() / "Ruvo", "from the volume");
    struct Case {
        const char* name;
        // Absent means that attach and verifyVolume are not called at all, which differs from an
        // empty text, where the mount runs and prints nothing.
        std::optional<std::string> output;
        int status;
        bool copied;
    };
    // The signed volume stands on disk in every row, so a refusal can come only from what this
    // pass's mount reported. The fourth row prints the right mount point but exits with 1, which
    // shows that the output alone is not enough.
    const std::vector<Case> cases = {
        {"attached by this pass", printed(volume), 0, true},
        {"not attached yet", std::nullopt, 0, false},
        {"the mount failed", "", 1, false},
        {"the mount failed after printing", printed(volume), 1, false},
        {"another volume name", printed(platform::Paths::volumesFolder() / "Ruvo 2"), 0, false},
        {"outside the volumes folder", printed(temp / "Ruvo"), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pass for each row, so that no attachment is carried over from the row before.
        SignedImagePass pass(temp / "image.dmg", "Ruvo", services());
        if (c.output) {
            tool_->output = *c.output;
            tool_->status = c.status;
            (void)pass.attach();
            (void)pass.verifyVolume();
        }
        const fs::path destination = temp / "out" / c.name;
        fs::create_directories(destination.parent_path());

        // The results of attach and verifyVolume are ignored above so that copyOut has to refuse
        // by itself when either of them failed.
        const auto copied = pass.copyOut("companion", destination);

        EXPECT_EQ(copied.ok(), c.copied) << failureText(copied);
        // A refused copy must leave no content at the destination; a file that is not there reads
        // as empty text here.
        EXPECT_EQ(readWholeFile(destination), c.copied ? "from the volume" : "");
    }
}

// The kind of a failure, or nothing for a success.
template <class Status>
std::optional<ImageError::Kind> kindOf(const Status& status) {
    // The error is read only on failure. An absent kind never equals a Kind, so an unexpected
    // success fails the comparisons in the tests below.
    return status ? std::nullopt : std::optional(status.error().kind);
}

// One pass is led through its states in order: not attached, attached but unverified, verified.
// Each step depends on the one before, so the statements cannot be reordered freely.
TEST_F(SignedImagePassTest, copiesOnlyWhatTheVerifiedManifestListsWithinItsBounds) {
    using Kind = ImageError::Kind;
    const fs::path volume = signedVolume(platform::Paths::volumesFolder() / "Ruvo", "companion");
    // Added after the signing, so the manifest does not know it, and the first verifyVolume after
    // the attach must fail until it is removed.
    writeWholeFile(volume / "unlisted", "not signed");
    SignedImagePass pass(temp / "image.dmg", "Ruvo", services());
    fs::create_directories(temp / "out");
    EXPECT_EQ(kindOf(pass.verifyVolume()), Kind::NotAttached);
    EXPECT_EQ(kindOf(pass.copyOut("companion", temp / "out/early")), Kind::NotAttached);
    tool_->output = printed(volume);
    (void)pass.attach();

    EXPECT_EQ(kindOf(pass.copyOut("companion", temp / "out/early")), Kind::NotVerified)
        << "copied before any check";
    EXPECT_EQ(kindOf(pass.verifyVolume()), Kind::NotVerified)
        << "an item the manifest does not list stands there";
    // A failed check is not final: the same pass can verify again once the volume matches its
    // manifest, without a new attach.
    fs::remove(volume / "unlisted");
    const auto verified = pass.verifyVolume();
    ASSERT_TRUE(verified) << failureText(verified);
    EXPECT_TRUE(pass.lists("companion"));
    EXPECT_FALSE(pass.lists("unlisted"));
    // The file is gone from the volume by now, yet the answer is NotVerified: the manifest
    // decides, not a failed read.
    EXPECT_EQ(kindOf(pass.copyOut("unlisted", temp / "out/unlisted")), Kind::NotVerified);

    // Grown after the check: the copy stops at the stated size and leaves
    // nothing, not even its partial name.
    writeWholeFile(volume / "companion", "companion, and then much more");
    // The signed text is 9 bytes long, while the file now holds 29.
    EXPECT_EQ(kindOf(pass.copyOut("companion", temp / "out/grown")), Kind::NotVerified);
    // This also covers the earlier refusals, since out/early and out/unlisted would stand in the
    // same folder.
    EXPECT_TRUE(fs::is_empty(temp / "out"));
    writeWholeFile(volume / "companion", "companion");
    // The content is back to what was signed, so this failure comes from the destination, whose
    // parent folder does not exist. copyOut does not create it.
    EXPECT_EQ(kindOf(pass.copyOut("companion", temp / "missing/companion")), Kind::WriteFailed);
    // Succeeds without another verifyVolume, so neither the refused nor the failed copies above
    // took the pass out of its verified state.
    const auto copied = pass.copyOut("companion", temp / "out/companion");
    EXPECT_TRUE(copied) << failureText(copied);
    EXPECT_EQ(readWholeFile(temp / "out/companion"), "companion");
}

// The pass keeps two answers apart: attachedVolume, which is given only for the expected mount
// point, and attachedMountPoint, which is whatever the mount reported. Detaching goes by the
// second, so a volume under an unexpected name is not left behind.
TEST_F(SignedImagePassTest, detachesWhatItAttachedWhateverTheNameAndForgetsItThen) {
    // The trailing blank is part of the name, and of the mount point.
    const fs::path elsewhere = platform::Paths::volumesFolder() / "Ruvo ";
    SignedImagePass pass(temp / "image.dmg", "Ruvo", services());
    EXPECT_EQ(pass.detachAttached(), std::nullopt) << "nothing attached, nothing detached";
    tool_->output = printed(elsewhere);
    (void)pass.attach();
    EXPECT_FALSE(pass.attachedVolume()) << "not where this image's volume belongs";
    EXPECT_EQ(pass.attachedMountPoint(), elsewhere.string());

    (void)pass.detach("/somewhere/else");
    // Detaching some other path must not clear the pass's own record, or its volume would never be
    // detached.
    EXPECT_EQ(pass.attachedMountPoint(), elsewhere.string());
    EXPECT_TRUE(pass.detachAttached());
    EXPECT_EQ(pass.attachedMountPoint(), std::nullopt);
    EXPECT_EQ(pass.detachAttached(), std::nullopt);
    // Two entries for four detach calls: the calls with nothing attached did not reach the tool.
    EXPECT_EQ(tool_->detached, (std::vector<std::string>{"/somewhere/else", elsewhere.string()}));

    // A failed mount attached nothing, so the volume standing there stays.
    tool_->status = 1;
    (void)pass.attach();
    // The tool still prints the earlier mount point, so it is the status of 1 alone that keeps the
    // pass from recording an attachment.
    EXPECT_EQ(pass.detachAttached(), std::nullopt);
    EXPECT_EQ(tool_->detached.size(), 2u);
}

TEST_F(SignedImagePassTest, quittingDetachesWhatNoPassDetachedInTime) {
    // What the other tests' passes left attached.
    (void)SignedImagePass::detachEverything(std::chrono::milliseconds(0), *tool_);
    // The call above may have detached leftovers through this same tool, so the record is emptied
    // before anything is counted. Attachments are known beyond the single pass, which is why the
    // static call finds them.
    tool_->detached.clear();
    const fs::path volume = platform::Paths::volumesFolder() / "Pellar Plugin";
    SignedImagePass detachedInTime(temp / "a.dmg", "Ruvo", services());
    SignedImagePass leftAttached(temp / "b.dmg", "Pellar Plugin", services());
    tool_->output = printed(platform::Paths::volumesFolder() / "Ruvo");
    (void)detachedInTime.attach();
    tool_->output = printed(volume);
    (void)leftAttached.attach();
    (void)detachedInTime.detachAttached();

    EXPECT_TRUE(SignedImagePass::detachEverything(std::chrono::milliseconds(10), *tool_));
    // The first entry comes from detachAttached and the second from detachEverything. The volume
    // already detached in time is not detached again.
    EXPECT_EQ(tool_->detached,
              (std::vector<std::string>{(platform::Paths::volumesFolder() / "Ruvo").string(),
                                        volume.string()}));
    // With nothing left to detach the call succeeds at once, even with no time allowed, and does
    // not reach the tool.
    EXPECT_TRUE(SignedImagePass::detachEverything(std::chrono::milliseconds(0), *tool_));
    EXPECT_EQ(tool_->detached.size(), 2u);
}

TEST_F(SignedImagePassTest, storesADownloadOverAnEarlierImage) {
    SignedImagePass pass(temp / "support/image.dmg", "Ruvo", services());
    // At 24 characters this is longer than the 5 of the download, so an overwrite that did not cut
    // the file short would leave a tail and fail the comparison.
    writeWholeFile(pass.imagePath(), "an earlier, longer image");
    writeWholeFile(temp / "download", "fresh");

    const auto stored = pass.store(temp / "download");

    ASSERT_TRUE(stored) << failureText(stored);
    EXPECT_EQ(readWholeFile(pass.imagePath()), "fresh");
    EXPECT_TRUE(pass.deleteImage());
    EXPECT_FALSE(fs::exists(pass.imagePath()));
    // A missing source is reported as a failed result and not thrown.
    EXPECT_FALSE(pass.store(temp / "no such download"));
}

}  // namespace
