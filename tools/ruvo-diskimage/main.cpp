// ruvo-diskimage mount IMAGE | detach MOUNTPOINT
//
// Attaches squashfs disk images under the user's private volumes folder and
// detaches them again; platform/DiskImage.h states the command line. An image
// is mounted read-only with squashfuse, or, where FUSE is unavailable, its
// content is extracted into the mount point instead.
//
// What the tool made is recorded in a folder of its own inside the volumes
// folder (".ruvo-diskimage", a name no volume can take): one file per mount
// point, named as the volume, saying how it was attached, which folder
// (device and inode) the tool created for it and which process asked for it
// (the tool's parent). Detaching trusts only these records, never anything
// inside the mount point, whose content comes from the image.
//
// A volume whose process no longer runs is stale: a killed application never
// detached it. Mounting an image of the same name detaches it first, so the
// new image is attached and not the old one used in its place; a volume of a
// process that still runs is left alone and the mount fails.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DiskImage.h"
#include "FileIo.h"
#include "FileManager.h"
#include "Paths.h"
#include "Process.h"
#include "ProcessIdentity.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsquashfs = "/usr/bin/unsquashfs";
constexpr const char* kSquashfuse = "/usr/bin/squashfuse";
constexpr const char* kFusermount = "/usr/bin/fusermount3";
constexpr const char* kUmount = "/usr/bin/umount";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kStateFolderName = ".ruvo-diskimage";

// A failure that ends the command with one line on standard error.
struct Failure {
    std::string message;
};

std::string errnoText() {
    return std::strerror(errno);
}

// The last non-empty line a program wrote, for a one-line message.
std::string lastLine(const platform::ProcessResult& run) {
    std::string text = run.standardOutput;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    const auto newline = text.rfind('\n');
    if (newline != std::string::npos) {
        text.erase(0, newline + 1);
    }
    if (text.empty()) {
        text =
            run.error.empty() ? "exit status " + std::to_string(run.terminationStatus) : run.error;
    }
    return text;
}

platform::ProcessResult run(const std::vector<std::string>& argv) {
    return platform::runProcess(argv, platform::OutputHandling::CaptureWithErrors);
}

// Creates the folder (mode 0700) where missing and makes sure it is a real
// folder of this user that nobody else can enter.
void makePrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        throw Failure{"cannot create " + folder.string() + ": " + errnoText()};
    }
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) {
        throw Failure{"cannot use " + folder.string() + ": " + errnoText()};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        throw Failure{folder.string() + " is not a folder of this user"};
    }
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), S_IRWXU) != 0) {
        throw Failure{"cannot make " + folder.string() + " private: " + errnoText()};
    }
}

enum class Attachment { Mounted, Extracted };

struct Record {
    Attachment attachment;
    dev_t device;
    ino_t inode;
    // Absent in records of older tools and where /proc could not tell.
    std::optional<platform::ProcessIdentity> owner;
};

// A process that cannot be named cannot be running any more as far as the
// record goes: its volume counts as stale.
bool ownerRuns(const Record& record) {
    return record.owner && platform::processIsRunning(*record.owner);
}

std::string ownerText(const Record& record) {
    return record.owner ? std::to_string(record.owner->pid) : std::string("unknown");
}

// The tool's records, and the lock that keeps two runs from attaching or
// detaching at the same time.
class State {
public:
    explicit State(fs::path volumes) : folder_(std::move(volumes) / kStateFolderName) {
        makePrivateFolder(folder_);
        const auto lockPath = folder_ / "lock";
        lock_ =
            open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
            throw Failure{"cannot lock " + lockPath.string() + ": " + errnoText()};
        }
        makePrivateFolder(folder_ / "volumes");
    }
    ~State() { close(lock_); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::optional<Record> read(const std::string& name) const {
        std::ifstream in(recordPath(name));
        std::string kind;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (!(in >> kind >> device >> inode) || (kind != "mounted" && kind != "extracted")) {
            return std::nullopt;
        }
        std::string owner;
        in >> owner;
        return Record{kind == "mounted" ? Attachment::Mounted : Attachment::Extracted,
                      static_cast<dev_t>(device), static_cast<ino_t>(inode),
                      platform::parseIdentityText(owner)};
    }

    void write(const std::string& name, const Record& record) const {
        const auto path = recordPath(name);
        // Runs hold the lock, so one temporary name serves them all.
        const auto temporary = folder_ / "record.new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << (record.attachment == Attachment::Mounted ? "mounted" : "extracted") << ' '
                << static_cast<unsigned long long>(record.device) << ' '
                << static_cast<unsigned long long>(record.inode) << ' '
                << (record.owner ? platform::identityText(*record.owner) : "-") << '\n';
            if (!out.flush()) {
                throw Failure{"cannot write " + temporary.string()};
            }
        }
        if (rename(temporary.c_str(), path.c_str()) != 0) {
            throw Failure{"cannot write " + path.string() + ": " + errnoText()};
        }
    }

    void remove(const std::string& name) const { unlink(recordPath(name).c_str()); }

private:
    // Under a folder of their own, so that every volume name fits.
    fs::path recordPath(const std::string& name) const { return folder_ / "volumes" / name; }

    fs::path folder_;
    int lock_ = -1;
};

// /proc/self/mountinfo writes blanks, tabs, line breaks and backslashes in
// paths as octal escapes.
std::string unescapeMountPath(const std::string& text) {
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool escaped = text[i] == '\\' && i + 3 < text.size() &&
                             std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                         text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                         [](char c) { return c >= '0' && c <= '7'; });
        if (escaped) {
            path += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// The file-system type of the topmost mount at `path` (a path without links),
// or nothing when nothing is mounted there.
std::optional<std::string> mountTypeAt(const fs::path& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::optional<std::string> type;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (unescapeMountPath(mountPoint) != path.string()) {
            continue;
        }
        const auto separator = line.find(" - ");
        if (separator != std::string::npos) {
            std::istringstream rest(line.substr(separator + 3));
            std::string fileSystem;
            rest >> fileSystem;
            type = fileSystem;
        }
    }
    return type;
}

std::optional<struct stat> lstatOf(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw Failure{"cannot examine " + path.string() + ": " + errnoText()};
    }
    return info;
}

bool sameFolder(const struct stat& info, const Record& record) {
    return S_ISDIR(info.st_mode) && info.st_dev == record.device && info.st_ino == record.inode;
}

// What extraction must not leave behind: devices, FIFOs and sockets go, and
// no file keeps setuid, setgid or sticky bits. Folders stay open to their
// owner so that detaching can remove them.
constexpr mode_t kAccessBits = S_IRWXU | S_IRWXG | S_IRWXO;

void sanitiseTree(int folderFd, const fs::path& folderPath) {
    const auto names = platform::folderEntries(folderFd);
    if (!names) {
        throw Failure{"cannot read " + folderPath.string() + ": " + names.error().text()};
    }
    for (const auto& name : *names) {
        const auto path = folderPath / name;
        struct stat info {};
        if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            throw Failure{"cannot examine " + path.string() + ": " + errnoText()};
        }
        if (S_ISLNK(info.st_mode)) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            platform::UniqueFd child(
                openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0 ||
                fchmod(child.get(), (info.st_mode & kAccessBits) | S_IRWXU) != 0) {
                throw Failure{"cannot prepare " + path.string() + ": " + errnoText()};
            }
            sanitiseTree(child.get(), path);
        } else if (S_ISREG(info.st_mode)) {
            if ((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0 &&
                fchmodat(folderFd, name.c_str(), info.st_mode & kAccessBits, 0) != 0) {
                throw Failure{"cannot clear the mode of " + path.string() + ": " + errnoText()};
            }
        } else if (unlinkat(folderFd, name.c_str(), 0) != 0) {
            throw Failure{"cannot remove " + path.string() + ": " + errnoText()};
        }
    }
}

void extract(const fs::path& image, const fs::path& mountPoint) {
    std::vector<std::string> command;
    // As root, unsquashfs would restore the image's owners and create its
    // devices. In a fresh user namespace it runs as an unmapped user with no
    // capabilities: it writes as this user still, but restores no owner,
    // makes no device and drops setuid and setgid bits.
    if (geteuid() == 0) {
        command = {kUnshare, "--user", "--"};
    }
    const std::vector<std::string> unsquash = {
        kUnsquashfs, "-no-xattrs", "-no-progress",      "-quiet",
        "-force",    "-dest",      mountPoint.string(), image.string()};
    command.insert(command.end(), unsquash.begin(), unsquash.end());
    const auto result = run(command);
    if (result.terminationStatus != 0) {
        throw Failure{"cannot extract " + image.string() + ": " + lastLine(result)};
    }
    platform::UniqueFd root(
        open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
        throw Failure{"cannot open " + mountPoint.string() + ": " + errnoText()};
    }
    sanitiseTree(root.get(), mountPoint);
}

bool fuseUsable() {
    const char* forced = std::getenv("RUVO_DISKIMAGE_EXTRACT");
    if (forced != nullptr && std::string(forced) == "1") {
        return false;
    }
    return access("/dev/fuse", R_OK | W_OK) == 0 && access(kSquashfuse, X_OK) == 0 &&
           access(kFusermount, X_OK) == 0;
}

// The name file is read whole into memory, so its size is looked at first:
// an image could hold gigabytes of zeros there in a few compressed blocks.
void checkVolumeNameFile(const fs::path& image) {
    const auto listing = run({kUnsquashfs, "-lln", image.string(), ".VolumeName"});
    if (listing.terminationStatus != 0) {
        throw Failure{"cannot read " + image.string() + ": " + lastLine(listing)};
    }
    const std::string suffix = " squashfs-root/.VolumeName";
    std::istringstream lines(listing.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        const bool named = line.size() >= suffix.size() &&
                           line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (!named && line.find(suffix + " -> ") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string mode, owners;
        unsigned long long size = 0;
        fields >> mode >> owners >> size;
        if (mode.empty() || mode.front() != '-') {
            throw Failure{image.string() + ": .VolumeName is not a file"};
        }
        // The longest name and its line break.
        if (!fields || size > 256) {
            throw Failure{image.string() + ": the volume name is longer than 255 bytes"};
        }
        return;
    }
    throw Failure{image.string() + " has no .VolumeName at its root"};
}

std::string readVolumeName(const fs::path& image) {
    checkVolumeNameFile(image);
    const auto result = run({kUnsquashfs, "-cat", image.string(), ".VolumeName"});
    if (result.terminationStatus != 0) {
        throw Failure{"cannot read the volume name of " + image.string() + ": " + lastLine(result)};
    }
    std::string name = result.standardOutput;
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    if (auto named = platform::checkVolumeName(name); !named) {
        throw Failure{image.string() + ": " + named.error().text()};
    }
    return name;
}

// The volumes folder, created where missing, and the same folder without
// links, as the kernel names mount points.
struct Volumes {
    fs::path folder;
    fs::path resolved;
};

Volumes openVolumes() {
    Volumes volumes{platform::Paths::volumesFolder(), {}};
    makePrivateFolder(volumes.folder);
    std::error_code error;
    volumes.resolved = fs::canonical(volumes.folder, error);
    if (error) {
        throw Failure{"cannot resolve " + volumes.folder.string() + ": " + error.message()};
    }
    return volumes;
}

// Takes down what the record says the tool attached at `name`: unmounts the
// image or removes the extracted folder, then the mount point and the
// record. Returns whether an image was still attached there. Leaves alone,
// and fails on, anything the tool did not make.
bool detachRecorded(const State& state, const Volumes& volumes, const std::string& name,
                    const Record& record) {
    const fs::path resolved = volumes.resolved / name;
    const fs::path ownPath = volumes.folder / name;
    bool attached = false;
    if (const auto type = mountTypeAt(resolved)) {
        if (record.attachment != Attachment::Mounted || type->rfind("fuse", 0) != 0) {
            throw Failure{"a " + *type + " file system that ruvo-diskimage did not mount is at " +
                          ownPath.string()};
        }
        auto unmounted = run({kFusermount, "-u", resolved.string()});
        if (unmounted.terminationStatus != 0 && geteuid() == 0) {
            unmounted = run({kUmount, resolved.string()});
        }
        if (mountTypeAt(resolved)) {
            throw Failure{"cannot unmount " + ownPath.string() + ": " + lastLine(unmounted)};
        }
        attached = true;
    } else {
        attached = record.attachment == Attachment::Extracted;
    }

    const auto info = lstatOf(ownPath);
    if (!info) {
        state.remove(name);
        return attached;
    }
    if (!sameFolder(*info, record)) {
        state.remove(name);
        throw Failure{ownPath.string() + " was not made by ruvo-diskimage; left as it is"};
    }
    if (record.attachment == Attachment::Extracted) {
        if (auto removed = platform::FileManager().removeItemAtPath(ownPath); !removed) {
            throw Failure{removed.error().text()};
        }
    } else if (rmdir(ownPath.c_str()) != 0) {
        throw Failure{"cannot remove " + ownPath.string() + ": " + errnoText()};
    }
    state.remove(name);
    return attached;
}

// Makes room at a mount point that exists already. A volume of a process
// that still runs stays; one that process left behind when it ended goes,
// and so does an empty mount point whose image went away.
void clearStaleMountPoint(const State& state, const Volumes& volumes, const std::string& name) {
    const fs::path mountPoint = volumes.folder / name;
    const auto record = state.read(name);
    if (!record) {
        throw Failure{mountPoint.string() + " exists and was not made by ruvo-diskimage"};
    }
    const bool attached =
        mountTypeAt(volumes.resolved / name) || record->attachment == Attachment::Extracted;
    if (attached && ownerRuns(*record)) {
        throw Failure{"a volume is already attached at " + mountPoint.string() + " by process " +
                      ownerText(*record) + ", which still runs"};
    }
    if (detachRecorded(state, volumes, name, *record)) {
        std::cerr << "ruvo-diskimage: detached the stale volume at " << mountPoint.string()
                  << " of process " << ownerText(*record) << ", which no longer runs\n";
    }
    if (lstatOf(mountPoint)) {
        throw Failure{mountPoint.string() + " is in the way and was left as it is"};
    }
}

int mountImage(const std::string& imageArgument) {
    std::error_code error;
    // Absolute, so that the image's path cannot be taken for an option.
    const fs::path image = fs::absolute(imageArgument, error);
    if (error || !fs::is_regular_file(image, error)) {
        throw Failure{imageArgument + " is not a disk image file"};
    }
    const std::string name = readVolumeName(image);
    const auto volumes = openVolumes();
    const fs::path mountPoint = volumes.folder / name;
    const fs::path resolved = volumes.resolved / name;
    const State state(volumes.folder);

    if (lstatOf(mountPoint)) {
        clearStaleMountPoint(state, volumes, name);
    } else {
        state.remove(name);
    }
    if (mkdir(mountPoint.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) != 0) {
        throw Failure{"cannot create " + mountPoint.string() + ": " + errnoText()};
    }
    const auto made = lstatOf(mountPoint);
    if (!made) {
        throw Failure{mountPoint.string() + " vanished"};
    }
    // The tool's parent is the process that uses the volume and is to detach
    // it.
    const pid_t parent = getppid();
    Record record{Attachment::Mounted, made->st_dev, made->st_ino,
                  platform::processIdentityOf(parent)};

    std::string how;
    try {
        if (fuseUsable()) {
            state.write(name, record);
            const auto mounted =
                run({kSquashfuse, "-o", "ro,nodev,nosuid", image.string(), resolved.string()});
            if (mounted.terminationStatus == 0 && mountTypeAt(resolved)) {
                how = "squashfs";
            } else {
                std::cerr << "ruvo-diskimage: squashfuse failed (" << lastLine(mounted)
                          << "), extracting instead\n";
            }
        }
        if (how.empty()) {
            record.attachment = Attachment::Extracted;
            state.write(name, record);
            extract(image, mountPoint);
            how = "extracted";
        }
    } catch (...) {
        platform::FileManager().removeItemAtPath(mountPoint).ignore();
        state.remove(name);
        throw;
    }
    // A parent that ended meanwhile would never use or detach the volume.
    if (getppid() != parent) {
        detachRecorded(state, volumes, name, record);
        throw Failure{"the process that asked for " + mountPoint.string() + " ended"};
    }
    std::cout << image.string() << '\t' << how << '\t' << mountPoint.string() << std::endl;
    return 0;
}

int detachVolume(const std::string& argument) {
    std::string text = argument;
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const fs::path mountPoint(text);
    const std::string name = mountPoint.filename().string();
    if (!platform::checkVolumeName(name)) {
        throw Failure{argument + " is not a volume of the volumes folder"};
    }
    const fs::path volumesFolder = platform::Paths::volumesFolder();
    struct stat volumesInfo {};
    struct stat parentInfo {};
    if (stat(volumesFolder.c_str(), &volumesInfo) != 0) {
        throw Failure{"nothing is attached at " + argument};
    }
    if (stat(mountPoint.parent_path().c_str(), &parentInfo) != 0 ||
        parentInfo.st_dev != volumesInfo.st_dev || parentInfo.st_ino != volumesInfo.st_ino) {
        throw Failure{argument + " is not in the volumes folder " + volumesFolder.string()};
    }
    const auto volumes = openVolumes();
    const State state(volumes.folder);

    const auto record = state.read(name);
    if (!record) {
        if (lstatOf(volumes.folder / name)) {
            throw Failure{argument + " was not made by ruvo-diskimage; left as it is"};
        }
        throw Failure{"nothing is attached at " + argument};
    }
    const bool existed = lstatOf(volumes.folder / name).has_value();
    if (!detachRecorded(state, volumes, name, *record)) {
        throw Failure{existed ? "nothing was attached at " + argument +
                                    "; removed its stale mount point"
                              : "nothing is attached at " + argument};
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 2 && arguments[0] == "mount") {
            return mountImage(arguments[1]);
        }
        if (arguments.size() == 2 && arguments[0] == "detach") {
            return detachVolume(arguments[1]);
        }
        std::cerr << "usage: ruvo-diskimage mount IMAGE | detach MOUNTPOINT\n";
        return 2;
    } catch (const Failure& failure) {
        std::cerr << "ruvo-diskimage: " << failure.message << '\n';
    } catch (const std::exception& exception) {
        std::cerr << "ruvo-diskimage: " << exception.what() << '\n';
    }
    return 1;
}
