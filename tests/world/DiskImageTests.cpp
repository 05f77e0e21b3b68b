/*
 * Drives the disk-image tool from outside: the tests build squashfs images in a temporary folder,
 * mount and detach them, and judge the result by exit status, printed line and what lies in the
 * volumes folder. The plain fixture points the home folder and XDG_RUNTIME_DIR into that temporary
 * folder before it makes the tool. A parameterised fixture on top of it runs the same test bodies
 * twice, once through FUSE and once with extraction forced by an environment variable. Where a
 * volume must belong to someone else, a shell in a child process mounts it and holds it until the
 * test lets go.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DiskImage.h"
#include "Files.h"
#include "Paths.h"
#include "Process.h"
#include "StandinService.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the object's life.
class ScopedVariable {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the uses here
    // pass string literals.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* previous = std::getenv(name)) {
            // The old value is copied, because the setenv below may invalidate the pointer that
            // getenv returned.
            previous_ = previous;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        // An empty optional means the variable was not set before. One that was set to an empty
        // string therefore comes back empty instead of vanishing.
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, possibly over a newer one.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Empty pieces are kept, so "a\t\tb" gives "a", "" and "b". The result has at least one piece even
// for an empty line, which lets lastPiece call back() without a check.
std::vector<std::string> splitAtTabs(const std::string& line) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        pieces.push_back(line.substr(start, tab - start));
    }
    pieces.push_back(line.substr(start));
    return pieces;
}

// The mount point as the application reads it: the output stripped of
// blanks and line breaks at both ends, its last tab-separated piece.
std::string lastPiece(const std::string& output) {
    // For "/t/a.img\tsquashfs\t/v/Pellar Plugin\n" the line break goes and the last piece is
    // "/v/Pellar Plugin"; the blank inside the name survives, since only the ends are trimmed.
    const auto begin = output.find_first_not_of(" \n\r\t");
    const auto end = output.find_last_not_of(" \n\r\t");
    if (begin == std::string::npos) {
        return "";
    }
    return splitAtTabs(output.substr(begin, end - begin + 1)).back();
}

// A mount point lies on another file system than the folder holding it.
bool isMountPoint(const fs::path& path) {
    // A path that cannot be read counts as not mounted, which the checks after a detach rely on.
    // Pass the path without a trailing slash: parent_path() of "a/b/" is "a/b" itself, and the two
    // device numbers would then always agree.
    struct stat folder {};
    struct stat parent {};
    return stat(path.c_str(), &folder) == 0 && stat(path.parent_path().c_str(), &parent) == 0 &&
           folder.st_dev != parent.st_dev;
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so comparing with
// 0755 also proves that those bits are off. lstat looks at a link itself, not at its target. If it
// fails, the test is marked as failed and 0 comes back.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

bool fuseAvailable() {
    return access("/dev/fuse", R_OK | W_OK) == 0;
}

// The disk-image tool run by a shell, so that the volume belongs to another
// process than the test: the shell mounts, says so, and then waits until
// released.
class OtherOwner {
public:
    // The tool and the image reach the script as $0 and $1, not pasted into its text, so blanks or
    // quotes in a path do no harm. The tool's own output is discarded, which leaves "attached" as
    // the only line on the pipe.
    explicit OtherOwner(const fs::path& image) {
        GError* error = nullptr;
        process_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                  G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                    &error, "/bin/sh", "-c",
                                    "\"$0\" mount \"$1\" >/dev/null && echo attached; read line",
                                    RUVO_DISKIMAGE_TOOL, image.c_str(), nullptr);
        if (process_ == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        // This blocks until the shell reports, so an attached volume is in place by the time the
        // constructor returns. The line comes without its line break and belongs to the caller,
        // hence the g_free.
        char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        attached_ = line != nullptr && std::string(line) == "attached";
        g_free(line);
        g_object_unref(lines);
    }
    // The shell is ended and waited for before the last reference goes, so a test that stops early
    // does not leave it running.
    ~OtherOwner() {
        release();
        if (process_ != nullptr) {
            g_object_unref(process_);
        }
    }
    OtherOwner(const OtherOwner&) = delete;
    OtherOwner& operator=(const OtherOwner&) = delete;

    bool attached() const { return attached_; }
    pid_t pid() const {
        const char* id = process_ == nullptr ? nullptr : g_subprocess_get_identifier(process_);
        return id == nullptr ? 0 : static_cast<pid_t>(std::stol(id));
    }

    // Ends the shell and waits for it, so it leaves no zombie either.
    void release() {
        // Tests call this themselves and the destructor calls it again; the flag turns the second
        // call into nothing.
        if (process_ == nullptr || released_) {
            return;
        }
        released_ = true;
        // Closing the pipe gives the shell's "read" its end of input, and the script finishes.
        // This has to come before the wait, which would otherwise never return.
        g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
        g_subprocess_wait(process_, nullptr, nullptr);
    }

private:
    GSubprocess* process_ = nullptr;
    bool attached_ = false;
    bool released_ = false;
};

// Picks how the parameterised tests want the volume provided: as a mounted file system or as a
// plain folder of unpacked files.
enum class Way { Fuse, Extraction };

class DiskImage : public ::testing::Test {
protected:
    void SetUp() override { RUVO_REQUIRE_TEST_WORLD(); }

    fs::path volumes() const { return platform::Paths::volumesFolder(); }

    // A folder with what an agent image holds: a bundle with an executable,
    // a link inside it, and a companion file.
    fs::path makeSource(const std::string& name) const {
        // The link's target is relative, so it also resolves inside the mounted volume, wherever
        // that lies. The mode of the executable is set explicitly so that it does not depend on
        // the umask.
        const auto source = temp / name;
        fs::create_directories(source / "Ruvo.app/Contents/Linux");
        writeWholeFile(source / "Ruvo.app/Contents/Info.plist", "<plist/>\n");
        writeWholeFile(source / "Ruvo.app/Contents/Linux/Ruvo", "#!/bin/sh\nexit 0\n");
        fs::permissions(source / "Ruvo.app/Contents/Linux/Ruvo", fs::perms(0755));
        fs::create_symlink("Contents/Info.plist", source / "Ruvo.app/Info");
        writeWholeFile(source / "RuvoCrashDetector", "detector\n");
        return source;
    }

    // Builds an image with ruvo-mkimage; the test fails when it cannot.
    fs::path makeImage(const std::string& volumeName, const fs::path& source) const {
        // The image is named after the source folder, not the volume: a source "old" gives
        // "old.img". Building twice from one source therefore writes to the same path, while two
        // sources can share a volume name. EXPECT is used because ASSERT cannot appear in a
        // function that returns a value.
        const auto image = temp / (source.filename().string() + ".img");
        const auto result = platform::runProcess(
            {RUVO_MKIMAGE_TOOL, "--volume-name", volumeName, source.string(), image.string()});
        EXPECT_EQ(result.terminationStatus, 0) << result.error;
        return image;
    }

    // Builds an image straight with mksquashfs, whatever ".VolumeName" says.
    fs::path makeRawImage(const std::string& name, const std::optional<std::string>& volumeName) {
        const auto source = temp / ("raw-" + name);
        fs::create_directories(source);
        writeWholeFile(source / "file", "x");
        // No value means no ".VolumeName" file at all, while an empty string writes an empty file;
        // the two are separate cases.
        if (volumeName) {
            writeWholeFile(source / ".VolumeName", *volumeName);
        }
        const auto image = temp / ("raw-" + name + ".img");
        const auto result =
            platform::runProcess({"/usr/bin/mksquashfs", source.string(), image.string(),
                                  "-noappend", "-all-root", "-quiet", "-no-progress"});
        EXPECT_EQ(result.terminationStatus, 0);
        return image;
    }

    // Everything in the volumes folder besides the tool's own records.
    std::vector<std::string> volumeEntries() const {
        std::vector<std::string> names;
        std::error_code error;
        // If the folder cannot be opened, for example because it does not exist yet, the error
        // code is set and the list stays empty, instead of an exception ending the test.
        for (fs::directory_iterator it(volumes(), error), end; !error && it != end;
             it.increment(error)) {
            const auto name = it->path().filename().string();
            if (name != ".ruvo-diskimage") {
                names.push_back(name);
            }
        }
        return names;
    }

    // The order of these members matters. The folder must exist before the two variables that
    // point into it, and both must be set before the tool is made. Destruction runs backwards, so
    // the environment is restored before the folder goes.
    TempFolder temp;
    ScopedHome home{temp / "home"};
    ScopedVariable runtime{"XDG_RUNTIME_DIR", (temp / "run").string()};
    std::unique_ptr<platform::DiskImageTool> tool =
        platform::makeDiskImageTool(RUVO_DISKIMAGE_TOOL);
};

class DiskImageWays : public DiskImage, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override {
        DiskImage::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked for
        // here before going on.
        if (IsSkipped()) {
            return;
        }
        if (GetParam() == Way::Fuse && !fuseAvailable()) {
            GTEST_SKIP() << "FUSE is not available here (/dev/fuse)";
        }
        if (GetParam() == Way::Extraction) {
            // Held in an optional because only the extraction run sets the variable. It lasts
            // until the fixture is destroyed and so covers the whole test body.
            extract.emplace("RUVO_DISKIMAGE_EXTRACT", "1");
        }
    }
    // The second field of the line that a mount prints.
    std::string expectedWay() const { return GetParam() == Way::Fuse ? "squashfs" : "extracted"; }

    std::optional<ScopedVariable> extract;
};

// Walks one volume through its whole life: mount, a refused second mount, detach, a refused second
// detach, then mount and detach once more.
TEST_P(DiskImageWays, attachesAtTheVolumeNameAndDetachesAgain) {
    const auto source = makeSource("agent");
    const auto image = makeImage("Pellar Plugin", source);

    const auto mounted = tool->mount(image);
    ASSERT_EQ(mounted.terminationStatus, 0);
    const auto mountPoint = volumes() / "Pellar Plugin";
    // The whole line is compared: image, way and mount point, parted by tabs and ended by one line
    // break. lastPiece depends on the mount point coming last.
    EXPECT_EQ(mounted.standardOutput,
              image.string() + "\t" + expectedWay() + "\t" + mountPoint.string() + "\n");
    EXPECT_EQ(lastPiece(mounted.standardOutput), mountPoint.string());
    EXPECT_EQ(modeOf(volumes()), 0700u);

    EXPECT_EQ(readWholeFile(mountPoint / ".VolumeName"), "Pellar Plugin\n");
    EXPECT_EQ(readWholeFile(mountPoint / "Ruvo.app/Contents/Info.plist"), "<plist/>\n");
    EXPECT_EQ(readWholeFile(mountPoint / "RuvoCrashDetector"), "detector\n");
    EXPECT_EQ(modeOf(mountPoint / "Ruvo.app/Contents/Linux/Ruvo"), 0755u);
    EXPECT_EQ(fs::read_symlink(mountPoint / "Ruvo.app/Info"), "Contents/Info.plist");
    // An extracted volume is an ordinary folder on the same file system as its parent, so here the
    // check must come out false.
    EXPECT_EQ(isMountPoint(mountPoint), GetParam() == Way::Fuse);
    if (GetParam() == Way::Fuse) {
        std::ofstream attempt(mountPoint / "written");
        EXPECT_FALSE(attempt.is_open()) << "the mounted volume is read-only";
    }

    const auto secondMount = tool->mount(image);
    EXPECT_NE(secondMount.terminationStatus, 0) << "the mount point is in use";
    // A refused mount prints nothing, so a caller that takes the last piece gets an empty string
    // and not a path it does not own.
    EXPECT_EQ(secondMount.standardOutput, "");
    EXPECT_EQ(readWholeFile(mountPoint / "RuvoCrashDetector"), "detector\n");

    EXPECT_EQ(tool->detach(mountPoint).terminationStatus, 0);
    // symlink_status does not follow links, so even a dangling link left at this place would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));
    EXPECT_FALSE(isMountPoint(mountPoint));
    EXPECT_TRUE(fs::exists(source / "RuvoCrashDetector")) << "the source is untouched";
    EXPECT_NE(tool->detach(mountPoint).terminationStatus, 0) << "nothing left to detach";

    // Once detached, the same volume attaches again.
    ASSERT_EQ(tool->mount(image).terminationStatus, 0);
    // A trailing slash, as a caller may well pass, names the same volume.
    EXPECT_EQ(tool->detach(mountPoint.string() + "/").terminationStatus, 0);
    EXPECT_TRUE(volumeEntries().empty());
}

TEST_P(DiskImageWays, aDamagedImageLeavesNothingBehind) {
    const auto source = temp / "big";
    fs::create_directories(source);
    std::string text;
    // The numbers jump about (0, 7919, 5831 and so on) so that the text does not compress to
    // almost nothing. Some 15,000 lines are enough, which keeps i * 7919 near 120 million and
    // inside an int.
    for (int i = 0; text.size() < 400000; ++i) {
        text += "line " + std::to_string(i * 7919 % 10007) + " of the companion\n";
    }
    writeWholeFile(source / "data", text);
    const auto image = makeImage("Ruvo", source);
    auto bytes = readWholeFile(image);
    // Guards the overwriting below: it stops at byte 30000, so more than 10,000 bytes at the end
    // stay as they were.
    ASSERT_GT(bytes.size(), 40000u);

    const auto truncated = temp / "truncated.img";
    writeWholeFile(truncated, bytes.substr(0, bytes.size() / 2));
    // Data blocks overwritten, the tables at the end intact: the volume name
    // still reads, the content does not.
    const auto damaged = temp / "damaged.img";
    // The first 200 bytes are left alone so that the header of the image stays valid and the
    // damage is met only in the content.
    for (size_t i = 200; i < 30000; ++i) {
        bytes[i] = static_cast<char>(0xaa);
    }
    writeWholeFile(damaged, bytes);

    const auto cut = tool->mount(truncated);
    EXPECT_NE(cut.terminationStatus, 0);
    EXPECT_EQ(cut.standardOutput, "");
    EXPECT_TRUE(volumeEntries().empty());
    // Extraction has to read all the content and so must notice the damage. A FUSE mount need not
    // read a block until a file is opened, so nothing is asked of it here.
    if (GetParam() == Way::Extraction) {
        EXPECT_NE(tool->mount(damaged).terminationStatus, 0);
        EXPECT_TRUE(volumeEntries().empty());
    }
}

TEST_P(DiskImageWays, aVolumeStaysWhileItsProcessRunsAndGoesBeforeTheNextMountOnceItEnded) {
    const auto oldSource = makeSource("old");
    // Gives the old volume a text of its own, so that reading the companion file tells which image
    // is attached.
    writeWholeFile(oldSource / "RuvoCrashDetector", "old detector\n");
    // Both images carry the volume name "Ruvo" and so compete for one mount point.
    const auto oldImage = makeImage("Ruvo", oldSource);
    const auto newImage = makeImage("Ruvo", makeSource("new"));
    const auto mountPoint = volumes() / "Ruvo";

    OtherOwner owner(oldImage);
    ASSERT_TRUE(owner.attached());
    // The shell is still waiting on its input, so the volume counts as in use and the new image
    // must not replace it.
    const auto refused = tool->mount(newImage);
    EXPECT_NE(refused.terminationStatus, 0) << "the volume of a running process was taken";
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_EQ(readWholeFile(mountPoint / "RuvoCrashDetector"), "old detector\n");

    // The shell ends without detaching, so its volume is left over. The next mount has to clear it
    // away by itself before it can succeed.
    owner.release();
    const auto mounted = tool->mount(newImage);
    ASSERT_EQ(mounted.terminationStatus, 0);
    EXPECT_EQ(lastPiece(mounted.standardOutput), mountPoint.string());
    EXPECT_EQ(readWholeFile(mountPoint / "RuvoCrashDetector"), "detector\n");
    EXPECT_EQ(tool->detach(mountPoint).terminationStatus, 0);
    EXPECT_TRUE(volumeEntries().empty());
    if (GetParam() == Way::Fuse) {
        EXPECT_FALSE(isMountPoint(mountPoint));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, DiskImageWays, ::testing::Values(Way::Fuse, Way::Extraction),
                         [](const auto& way) {
                             // Becomes the end of the test's name, where googletest accepts only
                             // letters, digits and underscores.
                             return std::string(way.param == Way::Fuse ? "Fuse" : "Extraction");
                         });

// Checks that an unpacked volume cannot bring in setuid or setgid programs or a named pipe, and
// that its files belong to the user running the tool.
TEST_F(DiskImage, extractionDropsSpecialFilesAndBits) {
    const ScopedVariable extract("RUVO_DISKIMAGE_EXTRACT", "1");
    const auto source = makeSource("special");
    writeWholeFile(source / "setuid", "x");
    // The mode is set after the content is written, because writing to a file can clear these
    // bits.
    fs::permissions(source / "setuid", fs::perms(04755));
    writeWholeFile(source / "setgid", "x");
    fs::permissions(source / "setgid", fs::perms(02755));
    ASSERT_EQ(mkfifo((source / "fifo").c_str(), 0644), 0);
    const auto image = makeImage("Ruvo", source);

    ASSERT_EQ(tool->mount(image).terminationStatus, 0);
    const auto mountPoint = volumes() / "Ruvo";
    EXPECT_EQ(modeOf(mountPoint / "setuid"), 0755u);
    EXPECT_EQ(modeOf(mountPoint / "setgid"), 0755u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint / "fifo")));
    struct stat info {};
    ASSERT_EQ(lstat((mountPoint / "RuvoCrashDetector").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(tool->detach(mountPoint).terminationStatus, 0);
}

// Detach must act only on volumes the tool attached. Each refusal is followed up by checking that
// the files or folders concerned are still there.
TEST_F(DiskImage, refusesToDetachWhatItDidNotMake) {
    fs::create_directories(volumes() / "Stranger");
    writeWholeFile(volumes() / "Stranger/kept", "kept");
    fs::create_directories(temp / "target");
    writeWholeFile(temp / "target/kept", "kept");
    // If detach followed this link, it would reach a folder outside the volumes folder; the file
    // "kept" in the target would show it.
    fs::create_symlink(temp / "target", volumes() / "Link");
    fs::create_directories(temp / "elsewhere/Ruvo");

    // "Link/" is listed besides "Link" because a trailing slash makes the system resolve the link
    // to its target. The list also holds a folder of a plausible name in the wrong place, the
    // tool's own records, the volumes folder itself and a name that does not exist.
    const std::vector<fs::path> refused = {
        volumes() / "Stranger",        volumes() / "Link",
        volumes() / "Link/",           temp / "elsewhere/Ruvo",
        volumes() / ".ruvo-diskimage", volumes(),
        volumes() / "Missing",
    };
    for (const auto& path : refused) {
        const auto result = tool->detach(path);
        EXPECT_NE(result.terminationStatus, 0) << path;
    }
    EXPECT_EQ(readWholeFile(volumes() / "Stranger/kept"), "kept");
    EXPECT_TRUE(fs::is_symlink(volumes() / "Link"));
    EXPECT_EQ(readWholeFile(temp / "target/kept"), "kept");
    EXPECT_TRUE(fs::is_directory(temp / "elsewhere/Ruvo"));
    // The test never creates this folder, yet it must be there after the refused calls, although
    // no mount has been tried so far.
    EXPECT_TRUE(fs::is_directory(volumes() / ".ruvo-diskimage"));

    // A folder of that name in the way stops a mount, and stays.
    const auto image = makeImage("Stranger", makeSource("stranger"));
    const auto mounted = tool->mount(image);
    EXPECT_NE(mounted.terminationStatus, 0);
    EXPECT_EQ(readWholeFile(volumes() / "Stranger/kept"), "kept");
}

// An unmount by fusermount3 takes the file system away without the tool being told. The next mount
// must treat the place as free and not as in use.
TEST_F(DiskImage, reusesAMountPointWhoseVolumeWentAway) {
    if (!fuseAvailable()) {
        GTEST_SKIP() << "FUSE is not available here (/dev/fuse)";
    }
    const auto image = makeImage("Ruvo", makeSource("agent"));
    ASSERT_EQ(tool->mount(image).terminationStatus, 0);
    const auto mountPoint = volumes() / "Ruvo";
    // The volume is unmounted behind the tool's back (its daemon ended).
    ASSERT_EQ(
        platform::runProcess({"/usr/bin/fusermount3", "-u", mountPoint.string()}).terminationStatus,
        0);

    const auto again = tool->mount(image);
    ASSERT_EQ(again.terminationStatus, 0);
    EXPECT_EQ(lastPiece(again.standardOutput), mountPoint.string());
    EXPECT_EQ(readWholeFile(mountPoint / "RuvoCrashDetector"), "detector\n");
    EXPECT_EQ(tool->detach(mountPoint).terminationStatus, 0);
}

TEST_F(DiskImage, refusesVolumeNamesThatCannotNameAFolder) {
    struct Case {
        // Becomes part of the source folder's and the image's name, so it must be unique and
        // usable as a file name, unlike the volume name under test.
        const char* label;
        std::optional<std::string> volumeName;
    };
    // "newline" is empty once its line break is taken off, and "hidden" would collide with the
    // tool's own records. "nul" gives its length of 5 because a plain literal would end at the
    // zero byte. "long" is one byte over the usual limit of 255 for a file name, and "huge" is 4
    // MiB.
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"newline", "\n"},
        {"dot", "."},
        {"dotdot", ".."},
        {"hidden", ".ruvo-diskimage"},
        {"slash", "a/b"},
        {"climb", "../escape"},
        {"tab", "Ruvo\tx"},
        {"two-lines", "Ruvo\nx"},
        {"nul", std::string("Ru\0vo", 5)},
        {"long", std::string(256, 'r')},
        {"huge", std::string(1 << 22, 'r')},
    };
    for (const auto& c : cases) {
        const auto image = makeRawImage(c.label, c.volumeName);
        const auto result = tool->mount(image);
        EXPECT_NE(result.terminationStatus, 0) << c.label;
        EXPECT_EQ(result.standardOutput, "") << c.label;
    }
    // A link is not read through, even to a good name.
    const auto linked = makeRawImage("link", std::nullopt);
    writeWholeFile(temp / "name", "Ruvo\n");
    // The first image was built without a name file. The link is added to its source folder
    // afterwards and the image is built again at the same path, with -noappend replacing the old
    // one.
    fs::create_symlink(temp / "name", temp / "raw-link/.VolumeName");
    ASSERT_EQ(platform::runProcess({"/usr/bin/mksquashfs", (temp / "raw-link").string(),
                                    linked.string(), "-noappend", "-quiet", "-no-progress"})
                  .terminationStatus,
              0);
    EXPECT_NE(tool->mount(linked).terminationStatus, 0);
    EXPECT_TRUE(volumeEntries().empty());
    EXPECT_FALSE(fs::exists(temp / "escape"));

    // One trailing line break is not part of the name; the longest name fits.
    for (const std::string& name : {std::string("Ruvo\n"), std::string(255, 'r')}) {
        // The length keeps the two sources apart: "Ruvo\n" has 5 characters and gives "good5", the
        // other gives "good255".
        const auto result = tool->mount(makeRawImage("good" + std::to_string(name.size()), name));
        ASSERT_EQ(result.terminationStatus, 0);
        const auto expected = volumes() / (name.back() == '\n' ? "Ruvo" : name);
        EXPECT_EQ(lastPiece(result.standardOutput), expected.string());
        EXPECT_EQ(tool->detach(expected).terminationStatus, 0);
    }
}

TEST_F(DiskImage, makesReproducibleImagesWithoutTouchingTheSource) {
    const auto source = makeSource("repro");
    // The source brings a name of its own, which must give way to --volume-name in the image and
    // yet stay unchanged in the folder.
    writeWholeFile(source / ".VolumeName", "Old name\n");
    const auto first = makeImage("Ruvo", source);
    // Read now, because the second build writes to the same path and replaces this image.
    const auto firstBytes = readWholeFile(first);
    // A changed time stamp on a source file must not show in the bytes of the image.
    fs::last_write_time(source / "RuvoCrashDetector", fs::file_time_type::clock::now());
    const auto second = makeImage("Ruvo", source);

    EXPECT_EQ(firstBytes, readWholeFile(second));
    EXPECT_EQ(readWholeFile(source / ".VolumeName"), "Old name\n");
    // Reads the name file straight out of the image, without the disk-image tool, so the two tools
    // are checked apart.
    const auto name =
        platform::runProcess({"/usr/bin/unsquashfs", "-cat", first.string(), ".VolumeName"},
                             platform::OutputHandling::Capture);
    EXPECT_EQ(name.standardOutput, "Ruvo\n");

    // Names that a mount would refuse are already turned down when the image is built, and no
    // output file may be left behind.
    for (const char* bad : {"", "a/b", ".hidden"}) {
        const auto result = platform::runProcess({RUVO_MKIMAGE_TOOL, "--volume-name", bad,
                                                  source.string(), (temp / "bad.img").string()});
        EXPECT_NE(result.terminationStatus, 0) << bad;
    }
    EXPECT_FALSE(fs::exists(temp / "bad.img"));
}

}  // namespace
