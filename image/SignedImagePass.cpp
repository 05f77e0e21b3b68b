#include "SignedImagePass.h"

#include <system_error>
#include <utility>

#include "Paths.h"
#include "VolumeCopy.h"

namespace fs = std::filesystem;

namespace {

// The tool's last output line ends, after a tab, with the mount point.
std::string mountPointIn(const std::string& output) {
    static constexpr const char* kBlanks = " \t\r\n";
    const auto first = output.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = output.find_last_not_of(kBlanks);
    const std::string trimmed = output.substr(first, last - first + 1);
    const auto tab = trimmed.rfind('\t');
    return tab == std::string::npos ? trimmed : trimmed.substr(tab + 1);
}

bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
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

platform::Status SignedImagePass::store(const fs::path& temporaryFile) {
    auto& files = services_.files;
    files.removeItemAtPath(imagePath_).ignore();
    std::error_code error;
    fs::rename(temporaryFile, imagePath_, error);
    if (!error) {
        return {};
    }
    return files.copyItemAtPath(temporaryFile, imagePath_);
}

platform::DiskImageToolRun SignedImagePass::attach() {
    auto run = services_.diskImages.mount(imagePath_.string());
    std::lock_guard lock(mutex_);
    mountPoint_ = mountPointIn(run.standardOutput);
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
    const fs::path volume = fs::path(*mountPoint).lexically_normal();
    if (volume != volumePath().lexically_normal()) {
        return std::nullopt;
    }
    return volume;
}

platform::Status SignedImagePass::verifyOnVolume(std::string_view item) const {
    const auto volume = attachedVolume();
    if (!volume || !entryExists(*volume / item)) {
        return {};
    }
    return services_.signatures.verifyBundleSignature((*volume / item).string());
}

platform::Status SignedImagePass::copyOut(std::string_view item,
                                          const fs::path& destination) const {
    const auto volume = attachedVolume();
    if (!volume) {
        return platform::Error("No volume of " + imagePath_.string() + " is attached at " +
                               volumePath().string());
    }
    return platform::copyItemOutOfVolume((*volume / item).string(), destination.string());
}

platform::Status SignedImagePass::copyOutVerified(std::string_view bundle,
                                                  const fs::path& destination) const {
    if (const auto check = verifyOnVolume(bundle); !check) {
        return check.error().within("the signature of " + (volumePath() / bundle).string() +
                                    " does not verify");
    }
    if (auto copied = copyOut(bundle, destination); !copied) {
        return copied;
    }
    if (const auto check = services_.signatures.verifyBundleSignature(destination.string());
        !check) {
        services_.files.removeItemAtPath(destination).ignore();
        return check.error().within("the copy does not verify");
    }
    return {};
}

platform::DiskImageToolRun SignedImagePass::detach(const std::string& mountPoint) {
    auto run = services_.diskImages.detach(mountPoint);
    std::lock_guard lock(mutex_);
    if (mountPoint_ == mountPoint) {
        mountPoint_.reset();
    }
    return run;
}

platform::Status SignedImagePass::deleteImage() {
    return services_.files.removeItemAtPath(imagePath_);
}
