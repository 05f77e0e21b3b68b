#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Result.h"
#include "Services.h"
#include "VolumeManifest.h"

// Why a step of the pass failed, for callers that tell the customer what
// went wrong; the text says it for the log.
struct ImageError : platform::Error {
    enum class Kind {
        // No volume of this image is attached by this pass.
        NotAttached,
        // The volume, an item or a copy does not match what was signed, or
        // an item is not listed or larger than stated.
        NotVerified,
        // The disk is full, or the user's quota.
        DiskFull,
        // Anything else that kept the image or an item from being written.
        WriteFailed,
    };
    Kind kind = Kind::WriteFailed;
};
using ImageStatus = platform::Result<void, ImageError>;

// One pass over a disk image that carries publisher-signed items, the way
// the agent and each new version of the application arrive: download the
// image, store it at its own path, attach it, check and copy items off its
// volume, detach it, delete the image. Each step reports what happened and
// writes no log line, so the agent's and the update's named operations stay
// thin steps over it with their own lines. Steps may be called alone and in
// any order; one that finds nothing to work on fails.
class SignedImagePass {
public:
    // The time-out of every image download: connecting, or waiting for the
    // next bytes, may take this long.
    static constexpr std::chrono::seconds kDownloadTimeout{240};

    // `imagePath`: where the downloaded image is kept; `volumeName`: the
    // name the image's volume must carry. Uses the services' HTTP client,
    // disk-image tool, files and signature check.
    SignedImagePass(std::filesystem::path imagePath, std::string volumeName,
                    const platform::Services& services);

    SignedImagePass(const SignedImagePass&) = delete;
    SignedImagePass& operator=(const SignedImagePass&) = delete;

    const std::filesystem::path& imagePath() const { return imagePath_; }
    // <volumes folder>/<volume name>: where this image's volume belongs.
    std::filesystem::path volumePath() const;

    // A "GET" of `url` with the download time-out.
    static platform::HttpRequest downloadRequest(std::string url);
    // Starts the download and returns at once; the completion runs on the
    // client's thread, where the body's temporary file may still be stored.
    void download(platform::HttpRequest request,
                  std::function<void(platform::DownloadResult)> completion);
    // Puts a finished download's body at the image path, replacing whatever
    // is there: a rename when both sit on one file system, a copy otherwise.
    ImageStatus store(const std::filesystem::path& temporaryFile);

    // Runs the tool's mount of the stored image, waits for it, and keeps the
    // mount point it printed last when it succeeded: what this pass attached,
    // whatever the volume's name, and what it is to detach.
    platform::DiskImageToolRun attach();
    // The mount point the last attach made, until it is detached.
    std::optional<std::string> attachedMountPoint() const;
    // The volume this pass's own attach made: its printed mount point, when
    // that is where this image's volume belongs. Absent otherwise, so a
    // volume that stands there from elsewhere is never read.
    std::optional<std::filesystem::path> attachedVolume() const;

    // Checks the attached volume against its signed manifest (a bundle on
    // it also against its own signature) before anything is copied, and
    // keeps the manifest; a volume without one fails.
    ImageStatus verifyVolume();
    // Whether the verified manifest lists `item`.
    bool lists(std::string_view item) const;
    // Copies `item` off the verified volume to `destination`, which must not
    // exist yet: only an item its manifest lists, never more than the
    // manifest states, and whole or absent (see copyItemOutOfVolume).
    ImageStatus copyOut(std::string_view item, const std::filesystem::path& destination) const;
    // The same for a bundle, checked again at `destination`: a copy that
    // fails is removed.
    ImageStatus copyOutVerified(std::string_view bundle,
                                const std::filesystem::path& destination) const;

    // Runs the tool's detach of `mountPoint` and waits for it; forgets the
    // attached mount point when it is that one.
    platform::DiskImageToolRun detach(const std::string& mountPoint);
    // Detaches what this pass attached, if anything is still attached; the
    // tool's run, absent when there was nothing to detach.
    std::optional<platform::DiskImageToolRun> detachAttached();
    // Removes the stored image.
    platform::Status deleteImage();

    // For quitting: waits up to `patience` for the passes of this process to
    // detach what they attached, then detaches what is still attached with
    // `diskImages`. True when nothing stays attached.
    static bool detachEverything(std::chrono::milliseconds patience,
                                 platform::DiskImageTool& diskImages);

private:
    ImageError notAttached() const;

    platform::Services services_;
    std::filesystem::path imagePath_;
    std::string volumeName_;
    mutable std::mutex mutex_;
    std::optional<std::string> mountPoint_;
    std::optional<platform::codesign::VolumeManifest> manifest_;
};
