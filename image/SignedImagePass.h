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
    platform::Status store(const std::filesystem::path& temporaryFile);

    // Runs the tool's mount of the stored image, waits for it, and keeps the
    // mount point it printed last (empty when it printed nothing).
    platform::DiskImageToolRun attach();
    // The mount point the last attach printed, until it is detached.
    std::optional<std::string> attachedMountPoint() const;
    // The volume this pass's own attach made: its printed mount point, when
    // that is where this image's volume belongs. Absent otherwise, so a
    // volume that stands there from elsewhere is never read.
    std::optional<std::filesystem::path> attachedVolume() const;

    // Fails when `item` stands on the attached volume and does not verify
    // as the publisher's.
    platform::Status verifyOnVolume(std::string_view item) const;
    // Copies `item` off the attached volume to `destination`, which must not
    // exist yet; the copy is whole or absent (see copyItemOutOfVolume).
    platform::Status copyOut(std::string_view item, const std::filesystem::path& destination) const;
    // The same for a bundle, checked on the volume first and at
    // `destination` after: a bundle that fails on the volume is not copied,
    // a copy that fails is removed again.
    platform::Status copyOutVerified(std::string_view bundle,
                                     const std::filesystem::path& destination) const;

    // Runs the tool's detach of `mountPoint` and waits for it; forgets the
    // attached mount point when it is that one.
    platform::DiskImageToolRun detach(const std::string& mountPoint);
    // Removes the stored image.
    platform::Status deleteImage();

private:
    platform::Services services_;
    std::filesystem::path imagePath_;
    std::string volumeName_;
    mutable std::mutex mutex_;
    std::optional<std::string> mountPoint_;
};
