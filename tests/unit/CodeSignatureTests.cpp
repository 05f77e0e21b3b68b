/*
 * Tests that a signed bundle verifies only while it is exactly what was signed. Most cases come
 * from the table kTamperings: the parameterized test builds a small bundle, signs it with a fresh
 * key, lets one entry change it and looks for that entry's text in the verifier's failure. The
 * remaining tests cover signing again, a malformed manifest under a valid signature, the key built
 * into the application, and the command-line tool run as a separate process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CodeSignature.h"
#include "Files.h"
#include "Process.h"
#include "StatusText.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::verifyBundleSignature;
using platform::codesign::KeyPair;
using testing::HasSubstr;

// Names that are awkward in a manifest whose lines separate fields with spaces: both contain a
// space, and the second adds UTF-8 bytes and "%41", which percent-decoding would turn into "A".
const char* const kNames[] = {"with space", "caf\xc3\xa9 %41"};

KeyPair freshKeyPair() {
    std::optional<KeyPair> pair = platform::codesign::generateKeyPair();
    if (!pair) {
        // Throwing ends the test at once and GoogleTest reports it as a failure. ASSERT is no
        // option in a function that returns a value.
        throw std::runtime_error("no key pair");
    }
    return *pair;
}

// A small bundle with every kind of entry, including links that stay inside
// it, one of them through another link.
fs::path makeBundle(const fs::path& folder) {
    const fs::path bundle = folder / "Fixture.app";
    // No folder has been created at this point, so the fixture relies on writeWholeFile making the
    // missing parents.
    writeWholeFile(bundle / "Contents/Info.plist", "<plist/>\n");
    writeWholeFile(bundle / "Contents/Linux/Ruvo", "#!/bin/sh\necho ruvo\n");
    // Makes this entry executable in the manifest. The corruptManifest case depends on it when it
    // searches for "Contents/Linux/Ruvo x ".
    fs::permissions(bundle / "Contents/Linux/Ruvo", fs::perms::owner_exec, fs::perm_options::add);
    writeWholeFile(bundle / "Contents/Resources/page.html", "<html></html>\n");
    // Three mebibytes, so that the changed byte of changedByteDeepInBigFile lies about 1.5 MiB
    // into the file and is noticed only if the content is read well past its beginning.
    writeWholeFile(bundle / "Contents/Resources/Nested/deep.txt", std::string(3 << 20, 'd'));
    writeWholeFile(bundle / "Contents/Resources" / kNames[1], "");
    fs::create_directories(bundle / "Contents/Resources" / kNames[0]);
    fs::create_directory_symlink("Nested", bundle / "Contents/Resources/current");
    // Resolved from Contents/Linux, the target goes up to Contents, down to Resources and through
    // the link "current" to Nested/deep.txt.
    fs::create_symlink("../Resources/current/deep.txt", bundle / "Contents/Linux/deep");
    return bundle;
}

// A failed assertion leaves only this function, so the calling test carries on with a bundle that
// is not properly signed.
void sign(const fs::path& bundle, const platform::codesign::SecretKey& key) {
    const auto signedBundle = platform::codesign::signBundle(bundle, key);
    ASSERT_TRUE(signedBundle) << failureText(signedBundle);
}

// One row of the table. The second argument of tamper is a key pair that did not sign the bundle,
// and the returned path matters because some cases check something other than the bundle folder
// itself.
struct Tampering {
    const char* name;
    // Changes the signed bundle; returns the path to check.
    std::function<fs::path(const fs::path& bundle, const KeyPair& other)> tamper;
    // Part of the failure text; empty when the bundle must still verify.
    std::string failure;
};

fs::path unchanged(const fs::path& bundle) {
    return bundle;
}

// Inverts the lowest bit of the middle byte, which keeps the size the same so that only the
// content can give the change away. In the 20-byte script that is byte 10, where "echo" becomes
// "dcho". The file must not be empty.
fs::path flipByteOf(const fs::path& bundle, const fs::path& relative) {
    std::string content = readWholeFile(bundle / relative);
    content[content.size() / 2] ^= 0x01;
    writeWholeFile(bundle / relative, content);
    return bundle;
}

// These two paths must stay above kTamperings, whose initializer calls string() on them: objects
// in one source file are initialized in the order they are written.
const fs::path kSignature = "Contents/_CodeSignature/Signature";
const fs::path kManifest = "Contents/_CodeSignature/Manifest";

const std::vector<Tampering> kTamperings = {
    {"untouched", [](const fs::path& b, const KeyPair&) { return unchanged(b); }, ""},
    {"changedByte",
     [](const fs::path& b, const KeyPair&) { return flipByteOf(b, "Contents/Linux/Ruvo"); },
     "Contents/Linux/Ruvo: content differs from the signed manifest"},
    {"changedByteDeepInBigFile",
     [](const fs::path& b, const KeyPair&) {
         return flipByteOf(b, "Contents/Resources/Nested/deep.txt");
     },
     "Contents/Resources/Nested/deep.txt: content differs from the signed manifest"},
    {"extraFile",
     [](const fs::path& b, const KeyPair&) {
         writeWholeFile(b / "Contents/Resources/extra.js", "x");
         return b;
     },
     "Contents/Resources/extra.js: not in the signed manifest"},
    {"extraFolder",
     [](const fs::path& b, const KeyPair&) {
         // The new folder is empty, so the verifier has to account for folders themselves and not
         // just for the files in them.
         fs::create_directory(b / "Contents/Plugins");
         return b;
     },
     "Contents/Plugins: not in the signed manifest"},
    {"extraFileBesideTheSignature",
     [](const fs::path& b, const KeyPair&) {
         // The signature folder gets no exemption as a whole: a file beside Signature and Manifest
         // is refused like any other extra.
         writeWholeFile(b / "Contents/_CodeSignature/payload", "x");
         return b;
     },
     "Contents/_CodeSignature/payload: not in the signed manifest"},
    {"missingFile",
     [](const fs::path& b, const KeyPair&) {
         fs::remove(b / "Contents/Resources/page.html");
         return b;
     },
     "Contents/Resources/page.html: missing from the bundle"},
    {"fileBecameFolder",
     [](const fs::path& b, const KeyPair&) {
         fs::remove(b / "Contents/Info.plist");
         // The path exists again, so the expected failure is about the kind of entry and not about
         // a missing one.
         fs::create_directory(b / "Contents/Info.plist");
         return b;
     },
     "Contents/Info.plist: is a folder, signed as a file"},
    {"execBitAdded",
     [](const fs::path& b, const KeyPair&) {
         // Execute permission for others alone is enough to make the file count as executable.
         fs::permissions(b / "Contents/Resources/page.html", fs::perms::others_exec,
                         fs::perm_options::add);
         return b;
     },
     "Contents/Resources/page.html: executable bit differs from the signed manifest"},
    {"execBitRemoved",
     [](const fs::path& b, const KeyPair&) {
         // Clears all three execute bits, leaving 0666, because a single remaining one could still
         // count as executable.
         fs::permissions(b / "Contents/Linux/Ruvo", fs::perms::all & ~fs::perms::owner_exec &
                                                        ~fs::perms::group_exec &
                                                        ~fs::perms::others_exec);
         return b;
     },
     "Contents/Linux/Ruvo: executable bit differs from the signed manifest"},
    {"linkRetargetedInside",
     [](const fs::path& b, const KeyPair&) {
         fs::remove(b / "Contents/Resources/current");
         // The new target stays inside the bundle, so no rule about where links may lead applies,
         // and only the comparison with the signed target can catch it.
         fs::create_directory_symlink(".", b / "Contents/Resources/current");
         return b;
     },
     "Contents/Resources/current: link target differs from the signed manifest"},
    {"linkAbsolute",
     [](const fs::path& b, const KeyPair&) {
         // The target lies inside the bundle, yet it is refused for being absolute: such a link
         // would keep pointing at the old place once the bundle is moved.
         fs::create_directory_symlink(b / "Contents/Resources/Nested",
                                      b / "Contents/Resources/absolute");
         return b;
     },
     "Contents/Resources/absolute: link target is absolute"},
    {"linkLeadingOut",
     [](const fs::path& b, const KeyPair&) {
         // From Contents, the first step up reaches the bundle folder and the second leaves it.
         // The target need not exist for the link to be refused.
         fs::create_symlink("../../x", b / "Contents/out");
         return b;
     },
     "Contents/out: link target leads outside the bundle"},
    {"linkLeadingOutThroughAnotherLink",
     [](const fs::path& b, const KeyPair&) {
         // Read as text, "up/../.." stays in Contents/Resources; followed,
         // "up" is Contents and two steps up leave the bundle.
         fs::create_directory_symlink("../..", b / "Contents/Resources/Nested/up");
         fs::create_directory_symlink("up/../..", b / "Contents/Resources/Nested/sneak");
         return b;
     },
     "Contents/Resources/Nested/sneak: link target leads outside the bundle"},
    {"linkLoop",
     [](const fs::path& b, const KeyPair&) {
         fs::create_symlink("loop", b / "Contents/loop");
         return b;
     },
     "Contents/loop: link target loops"},
    {"setuidBit",
     [](const fs::path& b, const KeyPair&) {
         fs::permissions(b / "Contents/Linux/Ruvo", fs::perms::set_uid, fs::perm_options::add);
         return b;
     },
     "Contents/Linux/Ruvo: has the setuid or setgid bit"},
    {"setgidBit",
     [](const fs::path& b, const KeyPair&) {
         fs::permissions(b / "Contents/Info.plist", fs::perms::set_gid, fs::perm_options::add);
         return b;
     },
     "Contents/Info.plist: has the setuid or setgid bit"},
    {"fifo",
     [](const fs::path& b, const KeyPair&) {
         // Opening a FIFO for reading normally blocks until a writer appears, so the verifier has
         // to recognize the entry by its type before trying to read it.
         if (mkfifo((b / "Contents/Resources/pipe").c_str(), 0644) != 0) {
             throw std::runtime_error("mkfifo");
         }
         return b;
     },
     "Contents/Resources/pipe: is a FIFO"},
    {"bundlePathIsALink",
     [](const fs::path& b, const KeyPair&) {
         const fs::path link = b.parent_path() / "Link.app";
         // What the link points to is intact and correctly signed. The link itself is the reason
         // to refuse.
         fs::create_directory_symlink(b, link);
         return link;
     },
     "Link.app: is a symbolic link, not a folder"},
    {"bundlePathIsALinkNamedWithASlash",
     [](const fs::path& b, const KeyPair&) {
         const fs::path link = b.parent_path() / "Link.app";
         fs::create_directory_symlink(b, link);
         // With a trailing slash the system follows the link even in calls that otherwise examine
         // the link itself, so it would look like a plain folder. The expected message keeps the
         // path as it was given.
         return fs::path(link.string() + "//");
     },
     "Link.app//: is a symbolic link, not a folder"},
    {"bundlePathIsAFile",
     [](const fs::path& b, const KeyPair&) {
         writeWholeFile(b.parent_path() / "File.app", "");
         return b.parent_path() / "File.app";
     },
     "File.app: is not a folder"},
    {"otherKey",
     [](const fs::path& b, const KeyPair& other) {
         // Signs the unchanged content again, so manifest and signature agree with each other and
         // only the key is wrong.
         sign(b, other.secretKey);
         return b;
     },
     kSignature.string() + ": signed with another key"},
    {"noSignature",
     [](const fs::path& b, const KeyPair&) {
         fs::remove_all(b / "Contents/_CodeSignature");
         return b;
     },
     "Contents/_CodeSignature: missing"},
    {"signatureFileMissing",
     [](const fs::path& b, const KeyPair&) {
         fs::remove(b / kSignature);
         return b;
     },
     kSignature.string() + ": missing"},
    {"corruptSignature",
     [](const fs::path& b, const KeyPair&) {
         std::string text = readWholeFile(b / kSignature);
         // A '0' becomes '1' and anything else becomes '0', so the character is sure to change.
         // The file must still parse, since the expected failure is a mismatch and not a malformed
         // signature.
         text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
         writeWholeFile(b / kSignature, text);
         return b;
     },
     kManifest.string() + ": does not match its signature"},
    {"malformedSignature",
     [](const fs::path& b, const KeyPair&) {
         // The signature value is untouched, but one additional newline already makes the file
         // malformed: its text has to be exact.
         writeWholeFile(b / kSignature, readWholeFile(b / kSignature) + "\n");
         return b;
     },
     kSignature.string() + ": is malformed"},
    {"corruptManifest",
     [](const fs::path& b, const KeyPair&) {
         // A forged manifest that would match a changed executable.
         std::string text = readWholeFile(b / kManifest);
         // 22 is the length of the searched text: 19 characters of path, then a space, the "x" and
         // another space. If the manifest did not contain it, find would return npos and replace
         // would throw, so the case cannot pass without having changed anything.
         text.replace(text.find("Contents/Linux/Ruvo x "), 22, "Contents/Linux/Ruvo - ");
         writeWholeFile(b / kManifest, text);
         return b;
     },
     kManifest.string() + ": does not match its signature"},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Tampering. Failures then show the case name instead of the raw bytes of the object.
void PrintTo(const Tampering& tampering, std::ostream* out) {
    *out << tampering.name;
}

class CodeSignatureTest : public testing::TestWithParam<Tampering> {};

TEST_P(CodeSignatureTest, verifiesOnlyTheBundleAsSigned) {
    const TempFolder folder;
    const KeyPair publisher = freshKeyPair();
    const KeyPair other = freshKeyPair();
    const fs::path bundle = makeBundle(folder.path());
    sign(bundle, publisher.secretKey);

    // The change comes after signing, and the check uses the publisher's key even where the other
    // key has signed.
    const fs::path checked = GetParam().tamper(bundle, other);
    const platform::Status check = verifyBundleSignature(checked, publisher.publicKey);

    // The empty text needs its own branch, because HasSubstr with an empty string matches
    // everything and would let a wrongly refused bundle pass.
    if (GetParam().failure.empty()) {
        EXPECT_TRUE(check) << failureText(check);
        EXPECT_EQ(failureText(check), "");
    } else {
        EXPECT_FALSE(check);
        EXPECT_THAT(failureText(check), HasSubstr(GetParam().failure));
    }
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Tamperings, CodeSignatureTest, testing::ValuesIn(kTamperings),
                         [](const testing::TestParamInfo<Tampering>& param) {
                             return std::string(param.param.name);
                         });

TEST(CodeSignatureSigning, refusesAMalformedManifestEvenWhenItIsSigned) {
    const TempFolder folder;
    const KeyPair publisher = freshKeyPair();
    const fs::path bundle = makeBundle(folder.path());
    sign(bundle, publisher.secretKey);
    // Entries out of order: not the canonical text of any bundle.
    const std::string manifest =
        "ruvo-codesign manifest 1\nhash blake2b-256\nfolder Contents/Linux\nfolder Contents\n";
    // Both files are written directly instead of through signBundle. The signature therefore fits
    // this manifest, and only the check of the manifest's own form can refuse it.
    writeWholeFile(bundle / kManifest, manifest);
    writeWholeFile(bundle / kSignature,
                   platform::codesign::signatureFileText(manifest, publisher.secretKey));

    const platform::Status check = verifyBundleSignature(bundle, publisher.publicKey);

    EXPECT_FALSE(check);
    EXPECT_EQ(failureText(check), kManifest.string() + ": is malformed");
}

TEST(CodeSignatureSigning, replacesAnEarlierSignatureAndRefusesUnsafeBundles) {
    const TempFolder folder;
    const KeyPair publisher = freshKeyPair();
    const fs::path bundle = makeBundle(folder.path());
    sign(bundle, publisher.secretKey);
    writeWholeFile(bundle / "Contents/Resources/added.txt", "new");
    // Signing must cope with the signature folder of the first run and take in the added file,
    // which would otherwise be reported as not in the signed manifest.
    sign(bundle, publisher.secretKey);
    EXPECT_TRUE(verifyBundleSignature(bundle, publisher.publicKey));

    // The signer applies the verifier's rule for links, so it refuses here instead of producing a
    // signature that could never verify.
    fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
    EXPECT_EQ(failureText(platform::codesign::signBundle(bundle, publisher.secretKey)),
              "Contents/Resources/passwd: link target is absolute");
}

// The build's own test key is the one the application carries.
TEST(CodeSignatureBuild, carriesThePublicHalfOfTheBuildsTestKey) {
    const std::string keyFile = RUVO_TEST_SIGNING_KEY;
    if (keyFile.empty()) {
        GTEST_SKIP() << "a build with a real publisher key has no test key";
    }
    const std::optional<platform::codesign::SecretKey> key =
        platform::codesign::parseSecretKeyFile(readWholeFile(keyFile));
    ASSERT_TRUE(key);
    const TempFolder folder;
    const fs::path bundle = makeBundle(folder.path());
    sign(bundle, *key);

    // Called without a key, the verifier falls back to the one built into the application, which
    // is what this test is about.
    const platform::Status check = verifyBundleSignature(bundle);
    EXPECT_TRUE(check) << failureText(check);

    const std::optional<platform::codesign::SecretKey> otherKey =
        platform::codesign::parseSecretKeyFile(readWholeFile(RUVO_OTHER_SIGNING_KEY));
    ASSERT_TRUE(otherKey);
    // The same bundle signed with a second key must fail, which shows that the success above
    // depended on the key.
    sign(bundle, *otherKey);
    EXPECT_THAT(failureText(verifyBundleSignature(bundle)), HasSubstr("signed with another key"));
}

TEST(CodeSignatureTool, makesKeysAndSignsBundlesTheVerifierAccepts) {
    const TempFolder folder;
    const std::string tool = RUVO_CODESIGN_TOOL;
    const fs::path secret = folder / "publisher.secret";
    const fs::path publicFile = folder / "publisher.public";
    const platform::ProcessResult made =
        platform::runProcess({tool, "keygen", "--secret", secret, "--public", publicFile},
                             platform::OutputHandling::CaptureWithErrors);
    ASSERT_EQ(made.terminationStatus, 0) << made.standardOutput << made.error;
    struct stat info {};
    ASSERT_EQ(stat(secret.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type. 0600 means that only the owner
    // can read or write the secret key.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    const std::optional<platform::codesign::PublicKey> key =
        platform::codesign::parsePublicKeyFile(readWholeFile(publicFile));
    ASSERT_TRUE(key);
    EXPECT_EQ(made.standardOutput, platform::codesign::hexText(key->data(), key->size()) + "\n");
    // The same command runs a second time while both files exist, and it has to fail.
    EXPECT_NE(platform::runProcess({tool, "keygen", "--secret", secret, "--public", publicFile})
                  .terminationStatus,
              0)
        << "an existing secret key must not be overwritten";

    const fs::path bundle = makeBundle(folder.path());
    const platform::ProcessResult signedBundle = platform::runProcess(
        {tool, "sign", "--key", secret, bundle}, platform::OutputHandling::CaptureWithErrors);
    ASSERT_EQ(signedBundle.terminationStatus, 0) << signedBundle.standardOutput;
    // The key comes from the public file the tool wrote, so this also shows that the two generated
    // files belong together.
    const platform::Status check = verifyBundleSignature(bundle, *key);
    EXPECT_TRUE(check) << failureText(check);

    flipByteOf(bundle, "Contents/Info.plist");
    const platform::ProcessResult verified =
        platform::runProcess({tool, "verify", "--public", publicFile, bundle},
                             platform::OutputHandling::CaptureWithErrors);
    // A bundle that fails verification must give exactly 1, not just any nonzero status, and the
    // output must name the changed file.
    EXPECT_EQ(verified.terminationStatus, 1);
    EXPECT_THAT(verified.standardOutput,
                HasSubstr("Contents/Info.plist: content differs from the signed manifest"));
}

}  // namespace
