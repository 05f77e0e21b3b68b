/*
 * Builds and signs small volumes with keys made for this run, then checks which ones
 * checkVolumeSignature accepts and with what error it refuses the others. makeVolume provides the
 * intact volume; each entry of kTamperings changes a fresh one in a single respect and names the
 * failure that must result. Signing runs from the inside out: contents and permissions first, then
 * the bundle, then the volume that lists it. The last two tests cover what signVolumeFolder
 * refuses to list and which manifest texts parse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BundleSignature.h"
#include "Files.h"
#include "TempFolder.h"
#include "VolumeManifest.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::codesign;
using testing::HasSubstr;

// Throws instead of returning an empty value, so the callers can hold a plain KeyPair. The test
// framework reports the exception as a failure of the running test.
KeyPair freshKeyPair() {
    std::optional<KeyPair> pair = generateKeyPair();
    if (!pair) {
        throw std::runtime_error("no key pair");
    }
    return *pair;
}

// Made at first use and kept for the whole process, because signing and checking must use halves
// of the same pair.
const KeyPair& publisher() {
    static const KeyPair pair = freshKeyPair();
    return pair;
}

// A second, independent pair, for a signature that is valid in itself but made with the wrong key.
const KeyPair& stranger() {
    static const KeyPair pair = freshKeyPair();
    return pair;
}

// Writes both results into the volume after signing. On a volume that is already signed this
// replaces the earlier manifest and signature.
void signVolume(const fs::path& volume, const std::string& name, const SecretKey& key) {
    const auto files = signVolumeFolder(volume, name, key);
    if (!files) {
        throw std::runtime_error(files.error().text());
    }
    writeWholeFile(volume / kVolumeManifestFileName, files->manifest);
    writeWholeFile(volume / kVolumeSignatureFileName, files->signature);
}

// A volume as an agent image holds it: a signed bundle, an executable
// companion, a companion folder with a link inside, and the signed manifest
// of the three.
fs::path makeVolume(const fs::path& parent, const std::string& name = "Ruvo") {
    // The folder carries the same name that is signed into the manifest. The check compares the
    // two, so renaming the folder is enough to make it fail.
    const fs::path volume = parent / name;
    const fs::path bundle = volume / "Ruvo.app";
    writeWholeFile(bundle / "Contents/Info.plist", "<plist/>\n");
    writeWholeFile(bundle / "Contents/Linux/Ruvo", "#!/bin/sh\n");
    fs::permissions(bundle / "Contents/Linux/Ruvo", fs::perms(0755));
    // Has to come before signVolume, which refuses a bundle without a signature and counts the
    // signature's files among the bundle's entries.
    if (auto signedBundle = signBundle(bundle, publisher().secretKey); !signedBundle) {
        throw std::runtime_error(signedBundle.error().text());
    }
    // Two lines of ten bytes each, which is where the 20 bytes in the expectations come from.
    writeWholeFile(volume / "RuvoPingAgent", "#!/bin/sh\necho ping\n");
    // Must be set before the volume is signed, because the manifest records whether a file is
    // executable.
    fs::permissions(volume / "RuvoPingAgent", fs::perms(0755));
    writeWholeFile(volume / "extras_mac/README.txt", "extras\n");
    // In a plain folder this name has no special meaning, so the file counts like any other. The
    // folder's five entries are README.txt, readme, Contents, _CodeSignature and kept.
    writeWholeFile(volume / "extras_mac/Contents/_CodeSignature/kept", "not left out\n");
    fs::create_symlink("README.txt", volume / "extras_mac/readme");
    // Neither listed in the manifest nor reported as unlisted when the volume is checked.
    writeWholeFile(volume / ".VolumeName", name + "\n");
    signVolume(volume, name, publisher().secretKey);
    return volume;
}

TEST(VolumeManifest, aSignedVolumeVerifiesAndListsEachItemWithItsBounds) {
    TempFolder temp;
    const auto volume = makeVolume(temp.path());

    const auto check = checkVolumeSignature(volume, publisher().publicKey);
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_EQ(check->volumeName, "Ruvo");
    ASSERT_EQ(check->items.size(), 3u);
    const auto* agent = check->item("Ruvo.app");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->kind, VolumeItemKind::bundle);
    // Contents, Info.plist, Linux, Ruvo, _CodeSignature and its two files.
    EXPECT_EQ(agent->entries, 7u);
    const auto* ping = check->item("RuvoPingAgent");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, VolumeItemKind::file);
    EXPECT_TRUE(ping->executable);
    EXPECT_EQ(ping->bytes, 20u);
    const auto* extras = check->item("extras_mac");
    ASSERT_TRUE(extras);
    EXPECT_EQ(extras->kind, VolumeItemKind::folder);
    EXPECT_EQ(extras->entries, 5u);
    // The two regular files hold 7 and 13 bytes. The link is one of the entries but adds no bytes.
    EXPECT_EQ(extras->bytes, 7u + 13u);
    EXPECT_FALSE(check->item(".VolumeName"));

    const auto text = readWholeFile(volume / kVolumeManifestFileName);
    const auto parsed = parseVolumeManifest(text);
    ASSERT_TRUE(parsed);
    // Parsing and writing again must reproduce the file byte for byte, since the signature covers
    // that exact text.
    EXPECT_EQ(volumeManifestText(*parsed), text);
}

// One way to damage a volume. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. The failure is only a part of the expected message.
struct Tampering {
    const char* name;
    // Changes the signed volume; returns the mount point to check.
    std::function<fs::path(const fs::path& volume)> tamper;
    std::string failure;
};

// Keeps the size, so only a comparison of content can notice the change. For "<plist/>\n", nine
// bytes long, it flips byte 4 and turns "s" into "r". The file must not be empty.
fs::path flipByteOf(const fs::path& volume, const fs::path& relative) {
    std::string content = readWholeFile(volume / relative);
    content[content.size() / 2] ^= 0x01;
    writeWholeFile(volume / relative, content);
    return volume;
}

fs::path appendTo(const fs::path& volume, const fs::path& relative, const std::string& more) {
    writeWholeFile(volume / relative, readWholeFile(volume / relative) + more);
    return volume;
}

const std::vector<Tampering> kTamperings = {
    {"companionChanged",
     [](const fs::path& v) {
         // "pong" is as long as "ping", so the file keeps its 20 bytes and the size gives nothing
         // away.
         writeWholeFile(v / "RuvoPingAgent", "#!/bin/sh\necho pong\n");
         return v;
     },
     "RuvoPingAgent: content differs from its manifest"},
    {"companionLarger", [](const fs::path& v) { return appendTo(v, "RuvoPingAgent", "x"); },
     "RuvoPingAgent: larger than the 20 bytes its manifest states"},
    {"companionNoLongerExecutable",
     [](const fs::path& v) {
         fs::permissions(v / "RuvoPingAgent", fs::perms(0644));
         return v;
     },
     "RuvoPingAgent: differs from its manifest"},
    {"folderFileChanged",
     [](const fs::path& v) {
         writeWholeFile(v / "extras_mac/README.txt", "EXTRAS\n");
         return v;
     },
     "extras_mac: content differs from its manifest"},
    {"folderGrown",
     [](const fs::path& v) { return appendTo(v, "extras_mac/README.txt", std::string(64, 'z')); },
     "extras_mac: larger than the 20 bytes its manifest states"},
    {"folderEntryAdded",
     [](const fs::path& v) {
         // An empty folder adds no bytes, so only the entry count, now 6 instead of 5, shows it.
         fs::create_directory(v / "extras_mac/more");
         return v;
     },
     "extras_mac: holds more than the 5 entries its manifest states"},
    {"folderEntrySwapped",
     [](const fs::path& v) {
         // An empty file takes the link's place under the same name. Entries and bytes stay at 5
         // and 20, so the digest must also cover what kind of entry each one is.
         fs::remove(v / "extras_mac/readme");
         writeWholeFile(v / "extras_mac/readme", "");
         return v;
     },
     "extras_mac: content differs from its manifest"},
    {"companionMissing",
     [](const fs::path& v) {
         fs::remove(v / "RuvoPingAgent");
         return v;
     },
     "RuvoPingAgent: missing from the volume"},
    {"companionReplacedByAFolder",
     [](const fs::path& v) {
         fs::remove(v / "RuvoPingAgent");
         fs::create_directory(v / "RuvoPingAgent");
         return v;
     },
     "RuvoPingAgent: is not a file as its manifest states"},
    {"itemAdded",
     [](const fs::path& v) {
         writeWholeFile(v / "Unlisted", "x");
         return v;
     },
     "Unlisted: not in the signed manifest"},
    {"bundleTampered",
     [](const fs::path& v) { return flipByteOf(v, "Ruvo.app/Contents/Info.plist"); },
     "Ruvo.app/Contents/Info.plist: content differs from the signed manifest"},
    {"bundleGrown",
     [](const fs::path& v) { return appendTo(v, "Ruvo.app/Contents/Info.plist", " "); },
     "Ruvo.app: larger than"},
    // Another signed bundle of the same size is still not the one listed.
    {"bundleResigned",
     [](const fs::path& v) {
         // After the new signature the bundle is valid by itself and has its old size. Only the
         // digest in the volume's manifest tells it from the bundle that was listed.
         flipByteOf(v, "Ruvo.app/Contents/Info.plist");
         if (auto signedBundle = signBundle(v / "Ruvo.app", publisher().secretKey); !signedBundle) {
             throw std::runtime_error(signedBundle.error().text());
         }
         return v;
     },
     "Ruvo.app: content differs from its manifest"},
    {"withoutManifest",
     [](const fs::path& v) {
         fs::remove(v / kVolumeManifestFileName);
         return v;
     },
     ".VolumeManifest: missing"},
    {"withoutSignature",
     [](const fs::path& v) {
         fs::remove(v / kVolumeSignatureFileName);
         return v;
     },
     ".VolumeSignature: missing"},
    {"manifestEdited",
     [](const fs::path& v) {
         // The signature covers the exact text, so an added line fails even though it has the form
         // of a file entry.
         return appendTo(v, kVolumeManifestFileName,
                         "file Unlisted - 1 " + std::string(64, '0') + "\n");
     },
     ".VolumeManifest: does not match its signature"},
    {"signedByAnother",
     [](const fs::path& v) {
         // Manifest and signature match each other here, so the failure must name the key and not
         // a mismatch.
         signVolume(v, "Ruvo", stranger().secretKey);
         return v;
     },
     ".VolumeSignature: signed with another key"},
    {"attachedUnderAnotherName",
     [](const fs::path& v) {
         // The volume no longer exists under its old path, which is why each tampering returns the
         // path to check.
         const auto moved = v.parent_path() / "Pellar Plugin";
         fs::rename(v, moved);
         return moved;
     },
     ".VolumeManifest: signed for the volume \"Ruvo\", not \"Pellar Plugin\""},
};

class VolumeTampering : public ::testing::TestWithParam<Tampering> {};

TEST_P(VolumeTampering, failsForItsOwnReason) {
    TempFolder temp;
    const auto checked = GetParam().tamper(makeVolume(temp.path()));
    const auto check = checkVolumeSignature(checked, publisher().publicKey);
    ASSERT_FALSE(check);
    // Comparing a part of the message lets an entry leave out what it cannot know beforehand, such
    // as the bundle's size in "bundleGrown".
    EXPECT_THAT(check.error().text(), HasSubstr(GetParam().failure));
}

INSTANTIATE_TEST_SUITE_P(Tamperings, VolumeTampering, ::testing::ValuesIn(kTamperings),
                         [](const auto& tampering) { return std::string(tampering.param.name); });

TEST(VolumeManifest, signingRefusesWhatAVolumeCannotList) {
    TempFolder temp;
    fs::create_directories(temp / "links");
    // A link is refused only as an item at the top of the volume; inside a listed folder it is
    // allowed, as makeVolume shows.
    fs::create_symlink("elsewhere", temp / "links/Link");
    writeWholeFile(temp / "unsigned/Plain.app/Contents/Info.plist", "<plist/>\n");
    for (const auto& [folder, failure] : std::vector<std::pair<std::string, std::string>>{
             {"links", "Link: only files and folders can be listed"},
             {"unsigned", "Plain.app/Contents/_CodeSignature: missing (sign the bundle first)"}}) {
        const auto files = signVolumeFolder(temp / folder, "Ruvo", publisher().secretKey);
        ASSERT_FALSE(files) << folder;
        EXPECT_THAT(files.error().text(), HasSubstr(failure)) << folder;
    }
    // This folder also holds the link refused above. The expected message is about the slash, so
    // the name must be judged before the contents.
    const auto badName = signVolumeFolder(temp / "links", "a/b", publisher().secretKey);
    ASSERT_FALSE(badName);
    EXPECT_THAT(badName.error().text(), HasSubstr("\"/\""));
}

TEST(VolumeManifest, onlyTheCanonicalTextParses) {
    // A 256-bit digest written in hexadecimal takes 64 digits.
    const std::string digest(64, 'a');
    const std::string header = "ruvo-codesign volume-manifest 1\nhash blake2b-256\nvolume Ruvo\n";
    // A bundle or folder line gives entries and then bytes; a file line gives the executable mark
    // and then bytes.
    const std::string good = header + "bundle Ruvo.app 7 100 " + digest + "\nfile Tool x 5 " +
                             digest + "\nfolder extras 2 9 " + digest + "\n";
    ASSERT_TRUE(parseVolumeManifest(good));
    // The header alone is a valid manifest of a volume without items.
    EXPECT_TRUE(parseVolumeManifest(header));
    // Every volume must have exactly one text. So "05" is refused as a second spelling of 5, and
    // names must be in ascending order without repeats: B before A fails, and so does A twice. The
    // suffix ".app" is required for a bundle and forbidden for a folder. The large number is 2 to
    // the power of 64, one more than 64 bits can hold.
    for (const std::string& bad : std::vector<std::string>{
             std::string(),
             header.substr(0, header.size() - 1),
             "ruvo-codesign volume-manifest 1\nhash blake2b-256\nvolume .hidden\n",
             "ruvo-codesign manifest 1\nhash blake2b-256\nvolume Ruvo\n",
             header + "file Tool x 05 " + digest + "\n",
             header + "file Tool y 5 " + digest + "\n",
             header + "file Tool x 5 " + digest.substr(1) + "\n",
             header + "file Tool x -5 " + digest + "\n",
             header + "file .Tool x 5 " + digest + "\n",
             header + "file a/b x 5 " + digest + "\n",
             header + "folder Tool.app 1 5 " + digest + "\n",
             header + "bundle Tool 1 5 " + digest + "\n",
             header + "link Tool x 5 " + digest + "\n",
             header + "file B x 5 " + digest + "\nfile A x 5 " + digest + "\n",
             header + "file A x 5 " + digest + "\nfile A x 5 " + digest + "\n",
             header + "file Tool x 18446744073709551616 " + digest + "\n",
         }) {
        EXPECT_FALSE(parseVolumeManifest(bad)) << bad;
    }
}

}  // namespace
