#include "VolumeCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "FileIo.h"
#include "FileManager.h"
#include "ProcessIdentity.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The mode bits a file from a disk image may bring along: the owner's
// access, and read and search for group and others. Write access for others
// and the bits that change who a program runs as never pass.
constexpr mode_t kKeptBits = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

Error failure(const std::string& path, const std::string& reason) {
    return Error(path + ": " + reason);
}

Error lastFailure(const std::string& path) {
    const int error = errno;
    return Error(path + ": " + std::strerror(error), error);
}

// A link target stays inside the folder tree the copy starts from when it is
// relative and, after the ".." that climb out of the link's own folder, only
// descends. Climbing is checked against `depth`, how many real folders lie
// between the root of the tree and the link. A ".." after a name is refused,
// because that name could itself be a link and the kernel would climb from
// where it leads, not from where it stands.
bool staysInside(const std::string& target, int depth) {
    if (target.empty() || target.front() == '/') {
        return false;
    }
    bool descending = false;
    for (const auto& component : fs::path(target)) {
        const std::string name = component.string();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (descending || --depth < 0) {
                return false;
            }
            continue;
        }
        descending = true;
    }
    return true;
}

// Deeper nesting than this is no item of an image, and each level holds
// two descriptors while the copy is below it.
constexpr int kMaxDepth = 128;

// What a copy may still write: entries below the item and bytes of files.
struct Budget {
    std::optional<CopyBounds> bounds;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

struct Copy {
    // The item's path, for messages.
    std::string sourcePath;
    int sourceParent;
    std::string sourceName;
    int destinationParent;
    std::string destinationName;
    // How many ".." a link target in this item's folder may climb: real
    // folders between the tree's root and that folder. -1 for the root.
    int depth;
    // Set once the copy has created the item; only the root has one, so that
    // a failed copy removes the destination only when it made it.
    bool* created = nullptr;
    Budget* budget = nullptr;
};

Status chargeEntry(const Copy& item) {
    Budget& budget = *item.budget;
    if (budget.bounds && ++budget.entries > budget.bounds->maxEntries) {
        return Error(item.sourcePath + ": holds more than the " +
                         std::to_string(budget.bounds->maxEntries) + " entries its manifest states",
                     EFBIG);
    }
    return {};
}

Status chargeBytes(const Copy& item, std::uint64_t count) {
    Budget& budget = *item.budget;
    if (budget.bounds &&
        (count > budget.bounds->maxBytes || budget.bytes > budget.bounds->maxBytes - count)) {
        return Error(item.sourcePath + ": larger than the " +
                         std::to_string(budget.bounds->maxBytes) + " bytes its manifest states",
                     EFBIG);
    }
    budget.bytes += count;
    return {};
}

void markCreated(const Copy& item) {
    if (item.created != nullptr) {
        *item.created = true;
    }
}

Status copyEntry(const Copy& item);

// Checks that `fd`, just opened, is the source entry examined as `info`, and
// fills `opened`: an entry swapped for another in between is refused.
Status openExamined(const Copy& item, const struct stat& info, const UniqueFd& fd,
                    struct stat& opened) {
    if (!fd.valid() || fstat(fd.get(), &opened) != 0) {
        return lastFailure(item.sourcePath);
    }
    if ((opened.st_mode & S_IFMT) != (info.st_mode & S_IFMT) || opened.st_ino != info.st_ino ||
        opened.st_dev != info.st_dev) {
        return failure(item.sourcePath, "changed while it was copied");
    }
    return {};
}

Status copyFile(const Copy& item, const struct stat& info) {
    const UniqueFd input(openat(item.sourceParent, item.sourceName.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (auto examined = openExamined(item, info, input, opened); !examined) {
        return examined;
    }
    const mode_t mode = opened.st_mode & kKeptBits;
    UniqueFd output(openat(item.destinationParent, item.destinationName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
    if (!output.valid()) {
        return lastFailure(item.sourcePath);
    }
    markCreated(item);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = read(input.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return lastFailure(item.sourcePath);
        }
        if (got == 0) {
            break;
        }
        if (auto charged = chargeBytes(item, static_cast<std::uint64_t>(got)); !charged) {
            return charged;
        }
        if (auto written =
                writeAll(output.get(), std::string_view(buffer.data(), static_cast<size_t>(got)));
            !written) {
            return written.error().within(item.sourcePath);
        }
    }
    const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (fchmod(output.get(), mode) != 0 || futimens(output.get(), times) != 0) {
        return lastFailure(item.sourcePath);
    }
    return {};
}

Status copyLink(const Copy& item, const struct stat& info) {
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    const ssize_t length =
        readlinkat(item.sourceParent, item.sourceName.c_str(), target.data(), target.size());
    if (length < 0) {
        return lastFailure(item.sourcePath);
    }
    if (static_cast<size_t>(length) >= target.size()) {
        return failure(item.sourcePath, "changed while it was copied");
    }
    target.resize(static_cast<size_t>(length));
    if (!staysInside(target, std::max(item.depth, 0))) {
        return failure(item.sourcePath, "link to \"" + target + "\" leads out of the item");
    }
    if (symlinkat(target.c_str(), item.destinationParent, item.destinationName.c_str()) != 0) {
        return lastFailure(item.sourcePath);
    }
    markCreated(item);
    return {};
}

Status copyFolder(const Copy& item, const struct stat& info) {
    if (item.depth >= kMaxDepth) {
        return failure(item.sourcePath, "folders nest too deeply");
    }
    const UniqueFd source(openat(item.sourceParent, item.sourceName.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (auto examined = openExamined(item, info, source, opened); !examined) {
        return examined;
    }
    if (mkdirat(item.destinationParent, item.destinationName.c_str(), S_IRWXU) != 0) {
        return lastFailure(item.sourcePath);
    }
    markCreated(item);
    UniqueFd destination(openat(item.destinationParent, item.destinationName.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destination.valid()) {
        return lastFailure(item.sourcePath);
    }

    const auto children = folderEntries(source.get());
    if (!children) {
        return children.error().within(item.sourcePath);
    }
    for (const auto& child : *children) {
        const Copy childCopy{item.sourcePath + "/" + child,
                             source.get(),
                             child,
                             destination.get(),
                             child,
                             item.depth + 1,
                             nullptr,
                             item.budget};
        if (auto copied = copyEntry(childCopy); !copied) {
            return copied;
        }
    }

    // The owner keeps full access so that the copy can be removed or replaced
    // later, whatever the image's folder modes were.
    const mode_t mode = (opened.st_mode & kKeptBits) | S_IRWXU;
    const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (fchmod(destination.get(), mode) != 0 || futimens(destination.get(), times) != 0) {
        return lastFailure(item.sourcePath);
    }
    return {};
}

Status copyEntry(const Copy& item) {
    struct stat info {};
    if (fstatat(item.sourceParent, item.sourceName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return lastFailure(item.sourcePath);
    }
    // The item itself is not one of the entries below it.
    if (item.depth >= 0) {
        if (auto charged = chargeEntry(item); !charged) {
            return charged;
        }
    }
    if (S_ISREG(info.st_mode)) {
        return copyFile(item, info);
    }
    if (S_ISLNK(info.st_mode)) {
        return copyLink(item, info);
    }
    if (S_ISDIR(info.st_mode)) {
        return copyFolder(item, info);
    }
    return failure(item.sourcePath, "is a device, FIFO or socket");
}

// Splits a path into its folder and its last component, ignoring trailing
// slashes, so that "link/" names the link itself.
std::optional<std::pair<std::string, std::string>> splitPath(const std::string& path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const fs::path item(text);
    const std::string name = item.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return std::make_pair(item.has_parent_path() ? item.parent_path().string() : ".", name);
}

// The process a partial copy's name carries, so that a later pass can tell
// the leftovers of a killed one from a copy under way.
std::string ownerText() {
    static const std::string text = [] {
        const auto self = currentProcessIdentity();
        return self ? identityText(*self) : std::to_string(getpid()) + "-0-0";
    }();
    return text;
}

// The name a copy is made under beside its destination until it is whole:
// hidden, this process's, and no longer than a name may be.
std::string partialName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    constexpr std::size_t kKeptNameBytes = 160;
    return "." + name.substr(0, kKeptNameBytes) + kPartialCopyMarker + ownerText() + "-" +
           std::to_string(counter.fetch_add(1));
}

// The owner named in a partial copy's name: the text between the marker and
// the copy's number. Absent for anything else.
std::optional<ProcessIdentity> partialOwner(const std::string& name) {
    if (name.empty() || name.front() != '.') {
        return std::nullopt;
    }
    const auto marker = name.rfind(kPartialCopyMarker);
    const auto number = name.rfind('-');
    if (marker == std::string::npos || number == std::string::npos) {
        return std::nullopt;
    }
    const auto start = marker + std::string_view(kPartialCopyMarker).size();
    if (number <= start) {
        return std::nullopt;
    }
    return parseIdentityText(std::string_view(name).substr(start, number - start));
}

}  // namespace

Status copyItemOutOfVolume(const std::string& source, const std::string& destination,
                           std::optional<CopyBounds> bounds) {
    const auto sourceParts = splitPath(source);
    if (!sourceParts) {
        return failure(source, "not an item to copy");
    }
    const auto destinationParts = splitPath(destination);
    if (!destinationParts) {
        return failure(destination, "not a place to copy to");
    }
    UniqueFd sourceParent(open(sourceParts->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sourceParent.valid()) {
        return lastFailure(sourceParts->first);
    }
    UniqueFd destinationParent(
        open(destinationParts->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destinationParent.valid()) {
        return lastFailure(destinationParts->first);
    }
    struct stat existing {};
    if (fstatat(destinationParent.get(), destinationParts->second.c_str(), &existing,
                AT_SYMLINK_NOFOLLOW) == 0) {
        return failure(destination, "already exists");
    }
    if (errno != ENOENT) {
        return lastFailure(destination);
    }

    // The copy is made under another name and renamed into place once
    // whole, so an item at the destination is never a copy cut short.
    const std::string partial = partialName(destinationParts->second);
    const auto removePartial = [&] {
        FileManager().removeItemAtPath(fs::path(destinationParts->first) / partial).ignore();
    };
    // A link given as the item itself is judged from the folder that holds
    // it: its target may lead to a sibling, never above.
    bool created = false;
    Budget budget{bounds};
    const Copy item{source,
                    sourceParent.get(),
                    sourceParts->second,
                    destinationParent.get(),
                    partial,
                    -1,
                    &created,
                    &budget};
    auto copied = copyEntry(item);
    if (!copied) {
        // Every entry is created exclusively, so what the copy created holds
        // nothing it did not make.
        if (created) {
            removePartial();
        }
        return copied.error().within("Could not copy " + source + " to " + destination);
    }
    if (renameat2(destinationParent.get(), partial.c_str(), destinationParent.get(),
                  destinationParts->second.c_str(), RENAME_NOREPLACE) != 0) {
        const Error error =
            errno == EEXIST ? failure(destination, "already exists") : lastFailure(destination);
        removePartial();
        return error;
    }
    return {};
}

Result<std::size_t> sweepPartialCopies(const std::string& folder) {
    UniqueFd folderFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.valid()) {
        return errno == ENOENT ? Result<std::size_t>(std::size_t{0}) : lastFailure(folder);
    }
    const auto names = folderEntries(folderFd.get());
    if (!names) {
        return names.error().within(folder);
    }
    std::size_t removed = 0;
    for (const auto& name : *names) {
        if (name.empty() || name.front() != '.' ||
            name.find(kPartialCopyMarker) == std::string::npos) {
            continue;
        }
        // A name of the right shape whose owner cannot be read back is an
        // older form: no running copy writes it.
        const auto owner = partialOwner(name);
        if (owner && processIsRunning(*owner)) {
            continue;
        }
        if (auto gone = FileManager().removeItemAtPath((fs::path(folder) / name).string()); !gone) {
            return gone.error();
        }
        ++removed;
    }
    return removed;
}

}  // namespace platform
