/*
 * Copies files, links and folder trees from "volume" to "out" and checks what arrives: contents,
 * permission bits, link text, and what is left after a refusal. The fixture makes both folders
 * anew for each test, so a test builds its source, runs platform::copyItemOutOfVolume and then
 * inspects "out". Several tests expect a failed copy to leave the output empty, hidden names
 * included. The last test plants partial copies by hand and runs platform::sweepPartialCopies over
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Files.h"
#include "ProcessIdentity.h"
#include "StatusText.h"
#include "TempFolder.h"
#include "VolumeCopy.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is judged by its own mode. The mask keeps the setuid, setgid and sticky
// bits as well, so 04755 and 0755 compare as different. If lstat fails, the zeroed struct gives
// mode 0 after the failure is recorded.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The mode is set with chmod after writing because chmod is not subject to the umask. A failed
// ASSERT here leaves only this helper; the calling test runs on. Some callers pass paths whose
// parent folders do not exist yet and rely on writeWholeFile to make them.
void makeFile(const fs::path& path, const std::string& content, mode_t mode) {
    writeWholeFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class VolumeCopy : public ::testing::Test {
protected:
    fs::path volume() const { return temp / "volume"; }
    fs::path out() const { return temp / "out"; }

    void SetUp() override {
        fs::create_directories(volume());
        fs::create_directories(out());
    }

    // Leaves what the copy made, and nothing else, in the output folder.
    bool outputEmpty() const { return fs::is_empty(out()); }

    TempFolder temp;
};

TEST_F(VolumeCopy, copiesAFileWithoutOthersWriteOrSpecialBits) {
    struct Case {
        mode_t source;
        mode_t expected;
    };
    // Each expected mode is the source mode with only the bits of 0755 kept: 0666 becomes 0644,
    // and 02775 loses setgid and group write to become 0755. Nothing is added to a file's mode, so
    // 0400 stays 0400.
    const Case cases[] = {
        {0644, 0644},  {0755, 0755},  {0666, 0644}, {04755, 0755},
        {02775, 0755}, {01777, 0755}, {0400, 0400}, {0500, 0500},
    };
    // Each case gets its own file name, because a copy refuses a destination that already exists.
    int n = 0;
    for (const auto& c : cases) {
        const auto name = "file" + std::to_string(n++);
        makeFile(volume() / name, "content " + name, c.source);
        const auto copied = platform::copyItemOutOfVolume(volume() / name, out() / name);
        ASSERT_TRUE(copied) << failureText(copied);
        EXPECT_EQ(readWholeFile(out() / name), "content " + name);
        EXPECT_EQ(modeOf(out() / name), c.expected) << std::oct << "source mode " << c.source;
    }
}

TEST_F(VolumeCopy, copiesAFolderTreeWithTheLinksThatStayInside) {
    const auto app = volume() / "Ruvo.app";
    fs::create_directories(app / "Contents/Linux");
    fs::create_directories(app / "Contents/Resources/empty");
    makeFile(app / "Contents/Info.plist", "<plist/>", 0644);
    makeFile(app / "Contents/Linux/Ruvo", "#!/bin/sh\n", 04775);
    // The link lies in Contents/Resources, so its target climbs to Contents and goes down to
    // Contents/Linux/Ruvo, still inside the item.
    fs::create_symlink("../Linux/Ruvo", app / "Contents/Resources/launcher");
    fs::create_symlink("Contents/Info.plist", app / "Info");
    // A link's target need not exist. What counts is where the link leads, and this one stays
    // within Contents.
    fs::create_symlink("missing-but-inside", app / "Contents/dangling");
    // Taking write permission away has to wait until the children exist, or an ordinary user could
    // not create them. In the copy 0555 becomes 0755, because a folder gets full owner access,
    // unlike a file, whose owner bits stay as they were.
    ASSERT_EQ(chmod((app / "Contents/Resources").c_str(), 0555), 0);
    ASSERT_EQ(chmod((app / "Contents/Linux").c_str(), 0777), 0);

    const auto copied = platform::copyItemOutOfVolume(app, out() / "Ruvo.app");
    ASSERT_TRUE(copied) << failureText(copied);

    const auto copy = out() / "Ruvo.app";
    EXPECT_EQ(readWholeFile(copy / "Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(readWholeFile(copy / "Contents/Linux/Ruvo"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(copy / "Contents/Linux/Ruvo"), 0755u);
    EXPECT_EQ(fs::read_symlink(copy / "Contents/Resources/launcher"), "../Linux/Ruvo");
    EXPECT_EQ(fs::read_symlink(copy / "Info"), "Contents/Info.plist");
    EXPECT_TRUE(fs::is_symlink(copy / "Contents/dangling"));
    EXPECT_TRUE(fs::is_directory(copy / "Contents/Resources/empty"));
    EXPECT_EQ(modeOf(copy / "Contents/Resources"), 0755u) << "the owner keeps full access";
    EXPECT_EQ(modeOf(copy / "Contents/Linux"), 0755u);
}

TEST_F(VolumeCopy, refusesLinksThatLeadOutOfTheItem) {
    struct Case {
        const char* linkIn;  // folder of the link inside the item
        const char* target;
        bool copied;
    };
    // The climb is counted from the folder that holds the link. From "sub/deeper", "../../file"
    // reaches the item's root and is allowed, though no such file exists there. From "sub", the
    // same target leaves the item and is refused. In the last case "deeper" goes down one level
    // and three steps up then end in the item's parent.
    const Case cases[] = {
        {"", "sub/file", true},
        {"sub", "../file", true},
        {"sub/deeper", "../../file", true},
        {"sub", "./file", true},
        {"", "../file", false},
        {"sub", "../../file", false},
        {"", "/etc/passwd", false},
        {"sub", "/", false},
        // "self" is a link to its own folder, so ".." after it climbs from
        // the item's root, out of the item.
        {"", "self/../outside", false},
        {"sub", "deeper/../../..", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto item = volume() / ("item" + std::to_string(n++));
        fs::create_directories(item / "sub/deeper");
        writeWholeFile(item / "sub/file", "x");
        // Every item holds this link, so the cases expected to succeed also show that a link to
        // its own folder can be copied.
        fs::create_symlink(".", item / "self");
        fs::create_symlink(c.target, item / c.linkIn / "link");
        const auto destination = out() / item.filename();
        const auto copied = platform::copyItemOutOfVolume(item, destination);
        EXPECT_EQ(copied.ok(), c.copied) << "link in '" << c.linkIn << "' to '" << c.target << "'"
                                         << ": " << failureText(copied);
        if (c.copied) {
            EXPECT_EQ(fs::read_symlink(destination / c.linkIn / "link"), c.target);
        } else {
            // symlink_status does not follow links, so a dangling link left at the destination
            // would also be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination))) << "a failed copy is removed";
        }
    }
}

// When the item itself is a link there is no tree to stay within, so the folder that holds the
// link sets the limit.
TEST_F(VolumeCopy, judgesALinkGivenAsTheItemFromItsFolder) {
    writeWholeFile(volume() / "Ruvo.app", "bundle");
    fs::create_symlink("Ruvo.app", volume() / "Sibling");
    fs::create_symlink("../elsewhere", volume() / "Above");
    fs::create_symlink("/usr/bin/env", volume() / "Absolute");

    // A trailing slash makes the system resolve a link to its target during lookup. The copy must
    // still produce the link, not the file it names. In "out" the link dangles, which does not
    // matter because only its text is read.
    auto copied =
        platform::copyItemOutOfVolume((volume() / "Sibling").string() + "/", out() / "Sibling");
    ASSERT_TRUE(copied) << failureText(copied);
    EXPECT_EQ(fs::read_symlink(out() / "Sibling"), "Ruvo.app");

    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "Above", out() / "Above"));
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "Absolute", out() / "Absolute"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "Above")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "Absolute")));
}

TEST_F(VolumeCopy, leavesAnExistingDestinationAlone) {
    fs::create_directories(volume() / "tree");
    writeWholeFile(volume() / "tree/new", "new");
    writeWholeFile(volume() / "file", "new");

    writeWholeFile(out() / "file", "old");
    fs::create_directories(out() / "tree");
    writeWholeFile(out() / "tree/kept", "old");
    // A plain existence check follows this link and reports that nothing is there. The copy must
    // see the link itself as an existing destination, neither replacing it nor writing through it.
    fs::create_symlink("nowhere", out() / "dangling");

    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "file", out() / "file"));
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "tree", out() / "tree"));
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "file", out() / "dangling"));

    EXPECT_EQ(readWholeFile(out() / "file"), "old");
    EXPECT_EQ(readWholeFile(out() / "tree/kept"), "old");
    // An existing folder is refused as a whole; the new tree is not merged into it.
    EXPECT_FALSE(fs::exists(out() / "tree/new"));
    EXPECT_EQ(fs::read_symlink(out() / "dangling"), "nowhere");
}

TEST_F(VolumeCopy, refusesSpecialFilesAndRemovesAPartialCopy) {
    // Opening a FIFO for reading normally blocks until a writer appears, so the type has to be
    // known before the source is opened, or this test would hang.
    ASSERT_EQ(mkfifo((volume() / "fifo").c_str(), 0644), 0);
    fs::create_directories(volume() / "tree/a");
    // Gives the copy a regular file that it may already have written when it meets the FIFO in the
    // same tree.
    writeWholeFile(volume() / "tree/a/first", "1");
    ASSERT_EQ(mkfifo((volume() / "tree/z-fifo").c_str(), 0644), 0);

    const auto fifo = platform::copyItemOutOfVolume(volume() / "fifo", out() / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_NE(failureText(fifo).find("FIFO"), std::string::npos) << failureText(fifo);
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "tree", out() / "tree"));
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "missing", out() / "missing"));
    // This one check covers all three failures. A leftover under a hidden temporary name would
    // fail it too.
    EXPECT_TRUE(outputEmpty());
}

TEST_F(VolumeCopy, failsWithoutADestinationFolder) {
    writeWholeFile(volume() / "file", "x");
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "file", out() / "no/such/file"));
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "file", "/"));
}

}  // namespace

namespace {

TEST_F(VolumeCopy, staysWithinItsBoundsOrLeavesNothing) {
    makeFile(volume() / "tree/a", "12345", 0644);
    makeFile(volume() / "tree/sub/b", "678", 0644);
    struct Case {
        const char* name;
        platform::CopyBounds bounds;
        bool copied;
    };
    // Below "tree": a, sub, sub/b; eight bytes of files.
    const Case cases[] = {
        {"exact", {3, 8}, true},
        {"one byte short", {3, 7}, false},
        {"one entry short", {2, 8}, false},
        {"no entries at all", {0, 8}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copied =
            platform::copyItemOutOfVolume(volume() / "tree", out() / c.name, c.bounds);
        EXPECT_EQ(copied.ok(), c.copied) << failureText(copied);
        EXPECT_EQ(fs::exists(out() / c.name), c.copied);
        // Removes the copy of a successful case, so that the emptiness check finds only leftovers.
        fs::remove_all(out() / c.name);
        EXPECT_TRUE(outputEmpty()) << "a partial copy stayed";
    }
    makeFile(volume() / "file", "12345", 0644);
    // A single file as the item needs no entry at all, only its bytes: 5 bytes fail against a
    // limit of 4 and pass against 5.
    EXPECT_FALSE(platform::copyItemOutOfVolume(volume() / "file", out() / "file", {{0, 4}}));
    EXPECT_TRUE(platform::copyItemOutOfVolume(volume() / "file", out() / "file", {{0, 5}}));
}

TEST_F(VolumeCopy, sweepsThePartialCopiesOfEndedProcessesOnly) {
    const auto self = platform::currentProcessIdentity();
    ASSERT_TRUE(self);
    platform::ProcessIdentity ended = *self;
    // Same process id but another start time, as when an id has been reused. The copy must count
    // as abandoned although a process with that id is running.
    ended.startTime += 1;
    const std::string marker = platform::kPartialCopyMarker;
    const std::string running = ".Ruvo.app" + marker + platform::identityText(*self) + "-0";
    const std::string killed = ".Ruvo.app" + marker + platform::identityText(ended) + "-3";
    // A bare number stands here where the other two names carry an identityText value. Such a name
    // is swept as well.
    const std::string older = ".extras_mac" + marker + "4242-7";
    for (const auto& name : {running, killed, older}) {
        makeFile(out() / name / "Contents/Info.plist", "partial", 0644);
    }
    makeFile(out() / "Ruvo.app/Contents/Info.plist", "whole", 0644);
    makeFile(out() / ".hidden", "not a copy", 0644);

    const auto swept = platform::sweepPartialCopies(out());
    ASSERT_TRUE(swept) << failureText(swept);
    // The two are "killed" and "older". "running" belongs to this test's own process and stays.
    EXPECT_EQ(*swept, 2u);
    EXPECT_TRUE(fs::exists(out() / running));
    EXPECT_FALSE(fs::exists(out() / killed));
    EXPECT_FALSE(fs::exists(out() / older));
    EXPECT_TRUE(fs::exists(out() / "Ruvo.app/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(out() / ".hidden"));
    // A missing folder is a success with nothing swept. The fallback of 99 keeps an error from
    // passing as zero.
    EXPECT_EQ(platform::sweepPartialCopies(temp / "missing").valueOr(99), 0u);
}

}  // namespace
