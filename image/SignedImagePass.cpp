/*
 * Carries one disk image through a pass: a downloaded body becomes the stored image, the tool
 * mounts it, the signed manifest found on the volume is verified, and items are copied out within
 * the bounds that manifest states. The mount point and manifest are the pass's shared state,
 * guarded by its mutex. attach() must succeed before verifyVolume(), and verifyVolume() before
 * lists() or copyOut() can, because attaching or detaching drops the manifest. A process-wide set
 * of mount points runs alongside, so that quitting can deal with volumes whose passes are still at
 * work.
 */
#include "SignedImagePass.h"

#include <cerrno>
#include <condition_variable>
#include <set>
#include <system_error>
#include <utility>

#include "NoDestructor.h"
#include "Paths.h"
#include "VolumeCopy.h"

namespace fs = std::filesystem;

namespace {

// The tool's last output line ends, after a tab, with the mount point. Only
// line breaks are taken off: a volume name may end in a blank, and the
// mount point with it.
std::string mountPointIn(const std::string& output) {
    // For "disk\ttype\t/v/A \r\n" the last character kept is the blank after A, and the text
    // behind the last tab is "/v/A ", blank included. Output that is empty or only line breaks
    // gives an empty string, which attach() treats as nothing mounted.
    const auto last = output.find_last_not_of("\r\n");
    if (last == std::string::npos) {
        return {};
    }
    const std::string trimmed = output.substr(0, last + 1);
    const auto lineStart = trimmed.find_last_of("\r\n");
    const std::string line =
        lineStart == std::string::npos ? trimmed : trimmed.substr(lineStart + 1);
    const auto tab = line.rfind('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

// The volumes the passes of this process attached and have not detached,
// so that quitting can wait for them or detach them itself.
class AttachedVolumes {
public:
    static AttachedVolumes& shared() {
        static platform::NoDestructor<AttachedVolumes> volumes;
        return volumes.get();
    }

    void add(const std::string& mountPoint) {
        std::lock_guard lock(mutex_);
        mountPoints_.insert(mountPoint);
    }
    void remove(const std::string& mountPoint) {
        {
            std::lock_guard lock(mutex_);
            mountPoints_.erase(mountPoint);
        }
        // Notified after the lock is released, so a woken waiter does not at once block on the
        // mutex.
        changed_.notify_all();
    }
    // The mount points still attached once they are all detached or
    // `patience` ran out.
    std::set<std::string> awaitDetached(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        // The condition is tested before any waiting, so a patience of zero simply reads the
        // current state. The set is returned as a copy, which lets detachEverything() call
        // remove() while it loops over the result.
        changed_.wait_for(lock, patience, [this] { return mountPoints_.empty(); });
        return mountPoints_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> mountPoints_;
};

ImageError imageError(ImageError::Kind kind, const platform::Error& error) {
    ImageError failed{error};
    failed.kind = kind;
    return failed;
}

// What a failed write of the image or of an item comes to.
ImageError writeError(const platform::Error& error) {
    switch (error.errorNumber()) {
        case ENOSPC:
        case EDQUOT:
            return imageError(ImageError::Kind::DiskFull, error);
        // A copy that would pass the bounds its manifest states.
        case EFBIG:
            return imageError(ImageError::Kind::NotVerified, error);
        default:
            return imageError(ImageError::Kind::WriteFailed, error);
    }
}

}  // namespace

SignedImagePass::SignedImagePass(fs::path imagePath, std::string volumeName,
                                 const platform::Services& services)
    : services_(services), imagePath_(std::move(imagePath)), volumeName_(std::move(volumeName)) {}

fs::path SignedImagePass::volumePath() const {
    return platform::Paths::volumesFolder() / volumeName_;
}

platform::HttpRequest SignedImagePass::downloadRequest(std::string url) {
    platform::HttpRequest request;
    request.url = std::move(url);
    request.method = "GET";
    request.timeout = kDownloadTimeout;
    return request;
}

void SignedImagePass::download(platform::HttpRequest request,
                               std::function<void(platform::DownloadResult)> completion) {
    services_.http.download(std::move(request), std::move(completion));
}

ImageStatus SignedImagePass::store(const fs::path& temporaryFile) {
    auto& files = services_.files;
    // The old image goes first, so when both the rename and the copy fail, no earlier image is
    // left to fall back on.
    files.removeItemAtPath(imagePath_).ignore();
    std::error_code error;
    fs::rename(temporaryFile, imagePath_, error);
    if (!error) {
        return {};
    }
    // Any rename failure leads here, not just a move across file systems, and only the copy's
    // error is reported. Unlike the rename, the copy leaves the temporary file for the caller to
    // deal with.
    if (auto copied = files.copyItemAtPath(temporaryFile, imagePath_); !copied) {
        return writeError(copied.error());
    }
    return {};
}

platform::DiskImageToolRun SignedImagePass::attach() {
    auto run = services_.diskImages.mount(imagePath_.string());
    std::lock_guard lock(mutex_);
    // A manifest verified for an earlier mount must not vouch for this one, so verifyVolume() has
    // to run again after every attach.
    manifest_.reset();
    // A failed mount attached nothing: what stands at the mount point is
    // another's, never to be read or detached by this pass.
    const std::string printed = mountPointIn(run.standardOutput);
    if (run.terminationStatus == 0 && !printed.empty()) {
        mountPoint_ = printed;
        // The set's mutex is taken here while the pass's own is held. The set never calls back
        // into a pass, so that order cannot deadlock; keep it that way.
        AttachedVolumes::shared().add(printed);
    } else {
        mountPoint_.reset();
    }
    return run;
}

std::optional<std::string> SignedImagePass::attachedMountPoint() const {
    std::lock_guard lock(mutex_);
    return mountPoint_;
}

std::optional<fs::path> SignedImagePass::attachedVolume() const {
    const auto mountPoint = attachedMountPoint();
    if (!mountPoint || mountPoint->empty()) {
        return std::nullopt;
    }
    // The comparison is purely textual: "/v/./A" matches "/v/A", but symbolic links are not
    // resolved and a trailing slash makes the paths differ.
    const fs::path volume = fs::path(*mountPoint).lexically_normal();
    if (volume != volumePath().lexically_normal()) {
        return std::nullopt;
    }
    return volume;
}

ImageStatus SignedImagePass::verifyVolume() {
    const auto volume = attachedVolume();
    if (!volume) {
        return notAttached();
    }
    auto manifest = services_.signatures.verifyVolumeSignature(volume->string());
    std::lock_guard lock(mutex_);
    if (!manifest) {
        // A failed check also discards the manifest of an earlier successful one, so lists() and
        // copyOut() refuse from here on.
        manifest_.reset();
        return imageError(ImageError::Kind::NotVerified, manifest.error());
    }
    manifest_ = std::move(*manifest);
    return {};
}

bool SignedImagePass::lists(std::string_view item) const {
    std::lock_guard lock(mutex_);
    return manifest_ && manifest_->item(item) != nullptr;
}

ImageStatus SignedImagePass::copyOut(std::string_view item, const fs::path& destination) const {
    const auto volume = attachedVolume();
    if (!volume) {
        return notAttached();
    }
    platform::CopyBounds bounds;
    {
        std::lock_guard lock(mutex_);
        const auto* listed = manifest_ ? manifest_->item(item) : nullptr;
        if (listed == nullptr) {
            return imageError(
                ImageError::Kind::NotVerified,
                platform::Error(std::string(item) + ": not in the verified manifest of " +
                                volume->string()));
        }
        // The bounds are copied out under the lock because `listed` points into manifest_, which
        // another thread's attach or detach may reset. The long copy then runs unlocked.
        bounds = {listed->entries, listed->bytes};
    }
    if (auto copied =
            platform::copyItemOutOfVolume((*volume / item).string(), destination.string(), bounds);
        !copied) {
        return writeError(copied.error());
    }
    return {};
}

ImageStatus SignedImagePass::copyOutVerified(std::string_view bundle,
                                             const fs::path& destination) const {
    if (auto copied = copyOut(bundle, destination); !copied) {
        return copied;
    }
    // The check runs on the copy, since that is what will be used later. When copyOut() itself
    // fails, the function has already returned and removes nothing at the destination.
    if (const auto check = services_.signatures.verifyBundleSignature(destination.string());
        !check) {
        services_.files.removeItemAtPath(destination).ignore();
        return imageError(ImageError::Kind::NotVerified,
                          check.error().within("the copy does not verify"));
    }
    return {};
}

ImageError SignedImagePass::notAttached() const {
    return imageError(ImageError::Kind::NotAttached,
                      platform::Error("No volume of " + imagePath_.string() + " is attached at " +
                                      volumePath().string()));
}

platform::DiskImageToolRun SignedImagePass::detach(const std::string& mountPoint) {
    auto run = services_.diskImages.detach(mountPoint);
    std::lock_guard lock(mutex_);
    // An empty mountPoint_ never equals a string, so detaching some other path leaves this pass's
    // state alone. On a match the pass forgets the volume even if the tool failed;
    // detachAttached() then finds nothing, and only detachEverything() tries again.
    if (mountPoint_ == mountPoint) {
        mountPoint_.reset();
        manifest_.reset();
        // One the tool could not detach stays for quitting to try again.
        if (run.terminationStatus == 0) {
            AttachedVolumes::shared().remove(mountPoint);
        }
    }
    return run;
}

std::optional<platform::DiskImageToolRun> SignedImagePass::detachAttached() {
    const auto mountPoint = attachedMountPoint();
    if (!mountPoint) {
        return std::nullopt;
    }
    // attachedMountPoint() has released the mutex by now, which matters because detach() locks it
    // again and std::mutex is not recursive.
    return detach(*mountPoint);
}

bool SignedImagePass::detachEverything(std::chrono::milliseconds patience,
                                       platform::DiskImageTool& diskImages) {
    auto& volumes = AttachedVolumes::shared();
    for (const auto& mountPoint : volumes.awaitDetached(patience)) {
        // The pass that attached it may still be copying from it; the copy
        // then fails and leaves only a partial copy, which the next pass
        // removes.
        if (diskImages.detach(mountPoint).terminationStatus == 0) {
            volumes.remove(mountPoint);
        }
    }
    // Read afresh, so volumes that their own passes detached in the meantime count as gone. If A
    // and B were left and only A could be detached, B remains in the set and the result is false.
    return volumes.awaitDetached(std::chrono::milliseconds(0)).empty();
}

platform::Status SignedImagePass::deleteImage() {
    return services_.files.removeItemAtPath(imagePath_);
}
