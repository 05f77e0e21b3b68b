/*
 * Fakes that stand between tests and the desktop: callers hand them requests as the application
 * would, and the fakes note these under a mutex, so a test may read them while another thread
 * still records. Readers get a copy taken under the same lock. The signature fake instead builds
 * its answer from the mounted folder itself, and one function places a chosen disk-image tool
 * among the application's services.
 */
#include "TestServices.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

bool installApplicationServicesWith(std::unique_ptr<platform::DiskImageTool> diskImages) {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [&] {
        platform::ServiceSet set =
            platform::makeDesktopServices(platform::PreferenceLayers::forDomain(RUVO_APP_ID, {}));
        set.diskImages = std::move(diskImages);
        installed = platform::installApplicationServices(std::move(set));
    });
    return installed;
}

platform::Status RecordingLauncher::launchApplication(const std::filesystem::path& bundlePath,
                                                      const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    launches_.push_back({bundlePath, arguments});
    // The launch is already recorded here, so a refused one still shows up in launches().
    if (fail) {
        return platform::Error("the test's launcher refuses " + bundlePath.string());
    }
    return {};
}

platform::Status RecordingLauncher::startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return platform::Error("No program to start");
    }
    // No lock is held here, because launchApplication takes the same non-recursive mutex. With
    // argv {a, b, c} the record is bundle a and arguments {b, c}.
    return launchApplication(argv.front(), {argv.begin() + 1, argv.end()});
}

std::vector<RecordingLauncher::Launch> RecordingLauncher::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

bool RecordingSessionBus::postSessionStatus(int status) {
    std::lock_guard lock(mutex_);
    posted_.push_back(status);
    return true;
}

std::vector<int> RecordingSessionBus::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

platform::Result<platform::codesign::VolumeManifest>
AcceptingSignatureVerifier::verifyVolumeSignature(const std::string& mountPoint) {
    using platform::codesign::VolumeItem;
    using platform::codesign::VolumeItemKind;
    platform::codesign::VolumeManifest manifest;
    manifest.volumeName = std::filesystem::path(mountPoint).filename().string();
    std::error_code error;
    // A folder that cannot be opened sets the error and skips the loop, so it is reported below
    // rather than returned as an empty manifest.
    for (std::filesystem::directory_iterator it(mountPoint, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.front() == '.') {
            continue;
        }
        VolumeItem item;
        item.name = name;
        const bool folder = it->is_directory();
        item.kind = !folder                  ? VolumeItemKind::file
                    : name.ends_with(".app") ? VolumeItemKind::bundle
                                             : VolumeItemKind::folder;
        item.entries = folder ? UINT64_MAX : 0;
        item.bytes = UINT64_MAX;
        manifest.items.push_back(std::move(item));
    }
    if (error) {
        return platform::Error(mountPoint + ": " + error.message());
    }
    // Directory order is unspecified; sorting by name makes the manifest repeatable.
    std::sort(manifest.items.begin(), manifest.items.end(),
              [](const VolumeItem& a, const VolumeItem& b) { return a.name < b.name; });
    return manifest;
}
