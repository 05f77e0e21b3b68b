/*
 * Runs FileManager against real files in a temporary folder that each test gets anew. Failures are
 * compared through failureText, which is empty on success, so a failing check prints the reason.
 * Many checks deal with symbolic links: existence follows them, while removing, copying and moving
 * act on the link itself. Where a link may dangle, the tests use symlink_status, which does not
 * follow it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FileManager.h"
#include "Files.h"
#include "StatusText.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::FileManager;

class FileManagerTest : public testing::Test {
protected:
    fs::path path(const std::string& relative) const { return root_ / relative; }

    FileManager& files = FileManager::defaultManager();
    TempFolder root_;
};

TEST_F(FileManagerTest, existenceFollowsLinksLikeTheOriginalPlatform) {
    writeWholeFile(path("file"), "x");
    fs::create_directory(path("folder"));
    fs::create_symlink(path("file"), path("good-link"));
    // The link itself is there but its target is not, and existence answers for the target.
    fs::create_symlink(path("nowhere"), path("dangling-link"));

    EXPECT_TRUE(files.fileExistsAtPath(path("file")));
    EXPECT_TRUE(files.fileExistsAtPath(path("folder")));
    EXPECT_TRUE(files.fileExistsAtPath(path("good-link")));
    EXPECT_FALSE(files.fileExistsAtPath(path("dangling-link")));
    EXPECT_FALSE(files.fileExistsAtPath(path("missing")));
}

TEST_F(FileManagerTest, createsFoldersAndAcceptsExistingOnes) {
    // The flag asks for missing parents to be created as well. The trailing slash must not be
    // taken for one more, empty name.
    EXPECT_EQ(failureText(files.createDirectoryAtPath(path("a/b/c/"), true)), "");
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(failureText(files.createDirectoryAtPath(path("a/b/c"), true)), "");
    // An existing folder is a success even without the flag, where a bare mkdir would fail with
    // EEXIST.
    EXPECT_EQ(failureText(files.createDirectoryAtPath(path("a/b/c"), false)), "");
    EXPECT_EQ(failureText(files.createDirectoryAtPath(path("a/d"), false)), "");
}

TEST_F(FileManagerTest, reportsFoldersItCannotCreate) {
    writeWholeFile(path("file"), "x");
    // Without the flag a missing parent is an error. The message must name the requested path, and
    // the parent must not appear as a side effect.
    const auto missingParent = files.createDirectoryAtPath(path("x/y"), false);
    ASSERT_FALSE(missingParent);
    EXPECT_NE(failureText(missingParent).find(path("x/y").string()), std::string::npos)
        << failureText(missingParent);
    // A file in the way fails both as the folder itself and as a parent, even with the flag set.
    EXPECT_FALSE(files.createDirectoryAtPath(path("file"), true));
    EXPECT_FALSE(files.createDirectoryAtPath(path("file/sub"), true));
    EXPECT_FALSE(fs::exists(path("x")));
}

TEST_F(FileManagerTest, sizeIsThatOfTheItemItself) {
    // 262145 is one more than a power of two, so a size rounded to whole blocks would not match.
    writeWholeFile(path("file"), std::string(262145, 'a'));
    writeWholeFile(path("empty"), "");
    EXPECT_EQ(files.fileSizeAtPath(path("file")), 262145u);
    EXPECT_EQ(files.fileSizeAtPath(path("empty")), 0u);
    // A missing item has no size, which differs from the 0 of an empty file.
    EXPECT_EQ(files.fileSizeAtPath(path("missing")), std::nullopt);
}

TEST_F(FileManagerTest, removesFilesAndWholeFolders) {
    writeWholeFile(path("file"), "x");
    writeWholeFile(path("tree/a/b/deep"), "x");
    writeWholeFile(path("tree/top"), "x");
    // The target is relative to the folder that holds the link, so this link points at a sibling
    // inside the tree being removed.
    fs::create_symlink("a", path("tree/link-to-a"));

    EXPECT_EQ(failureText(files.removeItemAtPath(path("file"))), "");
    EXPECT_EQ(failureText(files.removeItemAtPath(path("tree/"))), "");
    // Plain exists would follow a link left behind and call it missing when its target is gone;
    // symlink_status sees the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("file"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
    EXPECT_FALSE(files.removeItemAtPath(path("missing")));
}

TEST_F(FileManagerTest, removingALinkNeverTouchesWhatItPointsTo) {
    writeWholeFile(path("outside/keep"), "precious");
    writeWholeFile(path("tree/own"), "x");
    // One link lies inside the removed tree and the other is the removed item itself. Following
    // either would delete the file in the outside folder.
    fs::create_directory_symlink(path("outside"), path("tree/into-outside"));
    fs::create_directory_symlink(path("outside"), path("top-link"));

    EXPECT_EQ(failureText(files.removeItemAtPath(path("tree"))), "");
    // A trailing slash would make the system resolve the link; it still
    // names the link here.
    EXPECT_EQ(failureText(files.removeItemAtPath(path("top-link/"))), "");

    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("top-link"))));
    EXPECT_EQ(readWholeFile(path("outside/keep")), "precious");
}

TEST_F(FileManagerTest, refusesToRemoveDotEntries) {
    fs::create_directory(path("folder"));
    EXPECT_FALSE(files.removeItemAtPath(path("folder/.")));
    // This path names the test's root folder, so accepting it would remove far more than the
    // folder it mentions.
    EXPECT_FALSE(files.removeItemAtPath(path("folder/..")));
    EXPECT_TRUE(fs::is_directory(path("folder")));
}

TEST_F(FileManagerTest, copiesAFileWithItsContentAndMode) {
    writeWholeFile(path("source"), "log line\n");
    // A new file under the common umask of 022 would get 0644, so 0640 on the copy shows that the
    // mode was carried over.
    fs::permissions(path("source"), fs::perms(0640));
    EXPECT_EQ(failureText(files.copyItemAtPath(path("source"), path("copy"))), "");
    EXPECT_EQ(readWholeFile(path("copy")), "log line\n");
    EXPECT_EQ(fs::status(path("copy")).permissions(), fs::perms(0640));
    EXPECT_EQ(readWholeFile(path("source")), "log line\n");
}

TEST_F(FileManagerTest, copiesAFolderTreeKeepingLinksAsLinks) {
    writeWholeFile(path("App.app/Contents/Info.plist"), "<plist/>");
    writeWholeFile(path("App.app/Contents/Linux/app"), "#!/bin/sh\n");
    fs::permissions(path("App.app/Contents/Linux/app"), fs::perms(0755));
    fs::create_symlink("Linux/app", path("App.app/Contents/current"));
    // The folder is read-only before the copy starts. The copy has to fill its own folder first
    // and set this mode afterwards, as an ordinary user cannot create entries in a folder with
    // 0555.
    fs::permissions(path("App.app/Contents"), fs::perms(0555));

    EXPECT_EQ(failureText(files.copyItemAtPath(path("App.app"), path("Copy.app"))), "");

    EXPECT_EQ(readWholeFile(path("Copy.app/Contents/Info.plist")), "<plist/>");
    EXPECT_EQ(fs::status(path("Copy.app/Contents/Linux/app")).permissions(), fs::perms(0755));
    ASSERT_TRUE(fs::is_symlink(path("Copy.app/Contents/current")));
    // The link text must stay relative, so that the copied link leads to the program in the copy
    // and not in the source.
    EXPECT_EQ(fs::read_symlink(path("Copy.app/Contents/current")), "Linux/app");
    EXPECT_EQ(fs::status(path("Copy.app/Contents")).permissions(), fs::perms(0555));
    // Gives back write permission on both folders, without which an ordinary user could not delete
    // their entries when the temporary folder is cleaned up.
    fs::permissions(path("App.app/Contents"), fs::perms(0755));
    fs::permissions(path("Copy.app/Contents"), fs::perms(0755));
}

TEST_F(FileManagerTest, copyingALinkCopiesTheLink) {
    writeWholeFile(path("target"), "x");
    fs::create_symlink("target", path("link"));
    EXPECT_EQ(failureText(files.copyItemAtPath(path("link"), path("link-copy"))), "");
    ASSERT_TRUE(fs::is_symlink(path("link-copy")));
    EXPECT_EQ(fs::read_symlink(path("link-copy")), "target");
}

TEST_F(FileManagerTest, copyNeverReplacesAnExistingDestination) {
    writeWholeFile(path("source"), "new");
    writeWholeFile(path("existing"), "old");
    // A check that follows links would call this destination free, and writing through it would
    // create the missing target. The link has to count as an existing item.
    fs::create_symlink(path("nowhere"), path("dangling"));

    EXPECT_FALSE(files.copyItemAtPath(path("source"), path("existing")));
    EXPECT_FALSE(files.copyItemAtPath(path("source"), path("dangling")));
    EXPECT_EQ(readWholeFile(path("existing")), "old");
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
}

TEST_F(FileManagerTest, copyFailuresLeaveNoPartialDestination) {
    writeWholeFile(path("tree/a"), "x");
    // A pipe is neither file, folder nor link, so the copy of the tree fails at this entry even
    // though its sibling can be copied. What was copied before the failure has to be removed
    // again.
    ASSERT_EQ(mkfifo(path("tree/pipe").c_str(), 0600), 0);

    EXPECT_FALSE(files.copyItemAtPath(path("missing"), path("copy-of-missing")));
    // The destination lies inside the source, so a plain recursive copy would meet its own output.
    EXPECT_FALSE(files.copyItemAtPath(path("tree"), path("tree/inside")));
    EXPECT_FALSE(files.copyItemAtPath(path("tree"), path("copy-of-tree")));

    EXPECT_FALSE(fs::exists(fs::symlink_status(path("copy-of-missing"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree/inside"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("copy-of-tree"))));
}

// The rename system call silently replaces an existing file, so the refusal needs a check of its
// own. The refused moves come first, which also shows that they left the source in place for the
// last one.
TEST_F(FileManagerTest, moveTakesTheItemAndNeverReplacesADestination) {
    writeWholeFile(path("source"), "content");
    writeWholeFile(path("existing"), "old");
    fs::create_symlink(path("nowhere"), path("dangling"));

    EXPECT_FALSE(files.moveItemAtPath(path("source"), path("existing")));
    EXPECT_FALSE(files.moveItemAtPath(path("source"), path("dangling")));
    EXPECT_FALSE(files.moveItemAtPath(path("missing"), path("anywhere")));
    EXPECT_EQ(readWholeFile(path("existing")), "old");
    EXPECT_TRUE(fs::is_symlink(path("dangling")));

    EXPECT_EQ(failureText(files.moveItemAtPath(path("source"), path("moved"))), "");
    EXPECT_FALSE(fs::exists(path("source")));
    EXPECT_EQ(readWholeFile(path("moved")), "content");
}

}  // namespace
