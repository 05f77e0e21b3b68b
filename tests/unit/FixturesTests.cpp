// The fixture images hold what the installers expect, and each broken variant
// is broken in exactly its one way, so a test that sees an installer refuse a
// variant shows the check that refused it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bundle.h"
#include "CodeSignature.h"
#include "Files.h"
#include "Fixtures.h"
#include "Process.h"
#include "StatusText.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The image's file system as a folder named as its volume, as attaching it
// would name it, or an empty path when it does not read.
fs::path unpack(const fs::path& image, const TempFolder& folder, const std::string& name,
                const std::string& volume = "Ruvo") {
    // Creates only the folder above the target; unsquashfs makes the target itself. The image's
    // own name in between keeps images with the same volume name apart.
    fs::create_directories(folder / name);
    // The last part of the path has to be the volume name, because verifying the volume compares
    // it with the name that was signed.
    const auto target = folder / name / volume;
    const auto result = platform::runProcess(
        {"/usr/bin/unsquashfs", "-no-progress", "-d", target.string(), image.string()},
        platform::OutputHandling::CaptureWithErrors);
    return result.terminationStatus == 0 ? target : fs::path();
}

// The text of the image's .VolumeName, without the line feed the image
// tool may end it with.
std::string volumeName(const fs::path& unpacked) {
    auto name = readWholeFile(unpacked / ".VolumeName");
    // Takes off one line feed and nothing else, so a blank at the end of a name is still seen:
    // "Ruvo \n" becomes "Ruvo " and not "Ruvo".
    if (name.ends_with('\n')) {
        name.pop_back();
    }
    return name;
}

class FixturesTest : public ::testing::Test {
protected:
    void SetUp() override { RUVO_REQUIRE_FIXTURES(); }
};

// Unpacks the agent and the plug-in image and checks each at two levels, the signature of the
// bundle and that of the whole volume. The versions must be those the fixtures announce.
TEST_F(FixturesTest, soundImagesHoldSignedBundlesUnderTheirVolumeNames) {
    TempFolder folder;
    const auto agent = unpack(Fixtures::agentImage(), folder, "agent");
    ASSERT_FALSE(agent.empty());
    EXPECT_EQ(volumeName(agent), "Ruvo");
    for (const auto* companion : {"RuvoCrashDetector", "TessroUserHandler", "RTPreLogin",
                                  "RuvoPingAgent", "CommandRelay"}) {
        EXPECT_TRUE(fs::is_regular_file(agent / companion)) << companion;
        // Masks out the owner's execute bit; a result other than none means that the bit survived
        // packing and unpacking.
        EXPECT_NE(fs::status(agent / companion).permissions() & fs::perms::owner_exec,
                  fs::perms::none)
            << companion;
    }
    EXPECT_FALSE(fs::is_empty(agent / "extras_mac"));
    const auto check = platform::verifyBundleSignature((agent / "Ruvo.app").string());
    EXPECT_TRUE(check.ok()) << failureText(check);
    const auto bundle = platform::Bundle::atPath(agent / "Ruvo.app");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->executableName(), "Ruvo");
    EXPECT_EQ(bundle->shortVersion(), Fixtures::agentVersion());

    const auto volume = platform::verifyVolumeSignature(agent.string());
    ASSERT_TRUE(volume.ok()) << failureText(volume);
    // The seven items are the five companions, the extras_mac folder and the application bundle.
    EXPECT_EQ(volume->items.size(), 7u);

    const auto pellar = unpack(Fixtures::pellarImage(), folder, "pellar", "Pellar Plugin");
    ASSERT_FALSE(pellar.empty());
    EXPECT_EQ(volumeName(pellar), "Pellar Plugin");
    const auto newer = pellar / "Ruvo Tessro Pellar.app";
    const auto pellarCheck = platform::verifyBundleSignature(newer.string());
    EXPECT_TRUE(pellarCheck.ok()) << failureText(pellarCheck);
    const auto pellarVolume = platform::verifyVolumeSignature(pellar.string());
    ASSERT_TRUE(pellarVolume.ok()) << failureText(pellarVolume);
    // This volume holds the application bundle and no companions, hence one item.
    EXPECT_EQ(pellarVolume->items.size(), 1u);
    const auto newerBundle = platform::Bundle::atPath(newer);
    ASSERT_TRUE(newerBundle);
    EXPECT_EQ(newerBundle->shortVersion(), Fixtures::pellarVersion());
    // A copy of the build's own bundle: every program the build put beside
    // the application is there too.
    const fs::path built = fs::path(RUVO_BINARY_DIR) / "Ruvo Tessro Pellar.app/Contents/Linux";
    // Goes through the build's folder and not a fixed list, so a program added to the build is
    // checked without a change here.
    for (const auto& entry : fs::directory_iterator(built)) {
        EXPECT_TRUE(fs::is_regular_file(newer / "Contents/Linux" / entry.path().filename()))
            << entry.path().filename();
    }

    // The fixtures also provide both bundles outside an image, and these must verify in the same
    // way.
    for (const auto& unpacked : {Fixtures::agentBundle(), Fixtures::pellarBundle()}) {
        const auto bundleCheck = platform::verifyBundleSignature(unpacked.string());
        EXPECT_TRUE(bundleCheck.ok()) << unpacked << ": " << failureText(bundleCheck);
    }
}

TEST_F(FixturesTest, eachBrokenVariantFailsForItsOwnReason) {
    struct Case {
        fs::path image;
        std::string bundle;
        // A fragment of the verification's failure.
        std::string failure;
    };
    // The fragments tell the reasons apart. A changed, extra, missing or outward-pointing entry is
    // named by its own path, a foreign key by the Signature file, and a bundle without a signature
    // by the signature folder.
    const std::vector<Case> cases = {
        {Fixtures::agentImage("changed-byte"), "Ruvo.app", "Contents/Linux/Ruvo"},
        {Fixtures::agentImage("extra-file"), "Ruvo.app", "Contents/Resources/extra.conf"},
        {Fixtures::agentImage("missing-file"), "Ruvo.app", "Contents/Resources/agent.conf"},
        {Fixtures::agentImage("link-out"), "Ruvo.app", "Contents/Resources/outside"},
        {Fixtures::agentImage("other-key"), "Ruvo.app", "Contents/_CodeSignature/Signature"},
        {Fixtures::agentImage("unsigned"), "Ruvo.app", "Contents/_CodeSignature"},
        {Fixtures::pellarImage("tampered"), "Ruvo Tessro Pellar.app", "Contents/Linux/"},
        {Fixtures::pellarImage("other-key"), "Ruvo Tessro Pellar.app",
         "Contents/_CodeSignature/Signature"},
        {Fixtures::pellarImage("unsigned"), "Ruvo Tessro Pellar.app", "Contents/_CodeSignature"},
    };
    TempFolder folder;
    // Numbers the unpack folders across both loops, so that no image is unpacked over another. The
    // two images at the end use words as names and cannot collide with a number.
    int index = 0;
    // Each image has to be unpacked under the volume name that belongs to its bundle, or the
    // volume check would fail for the name alone.
    const auto volumeOf = [](const std::string& bundle) {
        return bundle == "Ruvo.app" ? "Ruvo" : "Pellar Plugin";
    };
    for (const auto& c : cases) {
        const auto unpacked = unpack(c.image, folder, std::to_string(index++), volumeOf(c.bundle));
        // An image that cannot be read would also fail to verify, so reading is established first.
        ASSERT_FALSE(unpacked.empty()) << c.image;
        const auto check = platform::verifyBundleSignature((unpacked / c.bundle).string());
        EXPECT_FALSE(check.ok()) << c.image;
        // Failing is not enough: the message has to contain the expected fragment, or the variant
        // was refused for some other reason.
        EXPECT_NE(failureText(check).find(c.failure), std::string::npos)
            << c.image << ": " << failureText(check);
        // The volume check has to refuse these as well, so a broken bundle cannot pass by way of
        // the volume that carries it.
        EXPECT_FALSE(platform::verifyVolumeSignature(unpacked.string()).ok()) << c.image;
    }

    // Broken only in what the volume's own manifest covers: the bundle
    // verifies.
    const std::vector<Case> volumeCases = {
        {Fixtures::agentImage("unsigned-volume"), "Ruvo.app", ".VolumeManifest: missing"},
        {Fixtures::agentImage("companion-changed"), "Ruvo.app",
         "extras_mac: content differs from its manifest"},
        {Fixtures::agentImage("companion-oversized"), "Ruvo.app",
         "RuvoPingAgent: larger than the "},
        {Fixtures::agentImage("volume-trailing-blank"), "Ruvo.app",
         "signed for the volume \"Ruvo \", not \"Ruvo\""},
        {Fixtures::agentImage("volume-pellar-plugin"), "Ruvo.app",
         "signed for the volume \"Pellar Plugin\", not \"Ruvo\""},
        {Fixtures::pellarImage("unsigned-volume"), "Ruvo Tessro Pellar.app",
         ".VolumeManifest: missing"},
    };
    // The opposite of the loop above: the bundle must verify and the volume must not. Two of these
    // images are signed for another volume name, one of them differing by a single blank at the
    // end, so names have to be compared exactly.
    for (const auto& c : volumeCases) {
        const auto unpacked = unpack(c.image, folder, std::to_string(index++), volumeOf(c.bundle));
        ASSERT_FALSE(unpacked.empty()) << c.image;
        const auto bundle = platform::verifyBundleSignature((unpacked / c.bundle).string());
        EXPECT_TRUE(bundle.ok()) << c.image << ": " << failureText(bundle);
        const auto volume = platform::verifyVolumeSignature(unpacked.string());
        EXPECT_FALSE(volume.ok()) << c.image;
        EXPECT_NE(failureText(volume).find(c.failure), std::string::npos)
            << c.image << ": " << failureText(volume);
    }

    // Not a broken variant but a sound older one: its volume verifies, and its version must differ
    // from the current one, or the two images could not stand for an older and a newer release.
    const auto previous = unpack(Fixtures::agentImage("previous"), folder, "previous");
    ASSERT_FALSE(previous.empty());
    EXPECT_TRUE(platform::verifyVolumeSignature(previous.string()).ok());
    EXPECT_EQ(platform::Bundle::atPath(previous / "Ruvo.app")->shortVersion(),
              Fixtures::previousAgentVersion());
    EXPECT_NE(Fixtures::previousAgentVersion(), Fixtures::agentVersion());

    // An empty path is how unpack reports that unsquashfs failed, so here the empty result is the
    // expected one.
    EXPECT_TRUE(unpack(Fixtures::agentImage("truncated"), folder, "truncated").empty())
        << "the truncated image still reads";
}

}  // namespace
