/*
 * Mounts an overlay on top of a folder so that writes land in a tmpfs below the object's scratch
 * folder. The constructor refuses a shared root mount, mounts the tmpfs, makes the upper and work
 * folders in it, then mounts the overlay and checks that the target shows it. The destructor
 * unmounts the overlay before the tmpfs it rests on, and the scratch folder goes last, as a
 * member. PrivateSystemTrees holds one such view per tree.
 */
#include "PrivateOverlay.h"

#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr long kOverlayMagic = 0x794c7630;

bool rootMountIsShared() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == "/") {
            // Optional fields such as "shared:1" stand before the " - " separator, so "36 1 8:1 /
            // / rw shared:1 - ext4 ..." counts as shared. The rest of the line is cut off so that
            // it cannot match.
            return line.substr(0, line.find(" - ")).find(" shared:") != std::string::npos;
        }
    }
    // Without a root entry to read, assume the mount is shared, so that the constructor refuses.
    return true;
}

void mountOrThrow(const char* source, const fs::path& target, const char* type,
                  const std::string& options) {
    if (mount(source, target.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw std::runtime_error("cannot mount " + std::string(type) + " on " + target.string() +
                                 ": " + std::strerror(errno));
    }
}

}  // namespace

PrivateOverlay::PrivateOverlay(const fs::path& target) {
    if (rootMountIsShared()) {
        throw std::runtime_error(
            "the root mount propagates to other namespaces; refusing to mount over " +
            target.string());
    }
    const fs::path layer = scratch_ / "layer";
    fs::create_directories(layer);
    mountOrThrow("tmpfs", layer, "tmpfs", "mode=0755");
    layer_ = layer;
    // An overlay needs its upper and work folders on the same file system, here the tmpfs.
    fs::create_directories(layer / "upper");
    fs::create_directories(layer / "work");
    // The target serves as its own lower layer: the path is resolved before the overlay covers it.
    mountOrThrow("overlay", target, "overlay",
                 "lowerdir=" + target.string() + ",upperdir=" + (layer / "upper").string() +
                     ",workdir=" + (layer / "work").string());
    target_ = target;
    struct statfs info {};
    if (statfs(target.c_str(), &info) != 0 || info.f_type != kOverlayMagic) {
        throw std::runtime_error(target.string() + " is not the private view after mounting");
    }
}

PrivateOverlay::~PrivateOverlay() {
    if (!target_.empty()) {
        umount2(target_.c_str(), MNT_DETACH);
    }
    if (!layer_.empty()) {
        umount2(layer_.c_str(), MNT_DETACH);
    }
}

PrivateSystemTrees::PrivateSystemTrees() {
    if (geteuid() != 0) {
        throw std::runtime_error("installing a package needs root");
    }
    for (const char* tree : {"/opt", "/usr/share", "/var"}) {
        views_.push_back(std::make_unique<PrivateOverlay>(tree));
    }
}

PrivateSystemTrees::~PrivateSystemTrees() {
    // Popped one by one to unmount the newest view first; the vector's own destructor promises no
    // order.
    while (!views_.empty()) {
        views_.pop_back();
    }
}
