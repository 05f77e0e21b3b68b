#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Services.h"

// A test's own set of services: the fakes it puts in, the application's own
// services for every slot it leaves empty.
using TestServices = platform::ServiceSet;

// For a test binary whose process-wide objects (reached through getInstance
// and shared, as in the application) must run on another disk-image tool:
// makes the desktop's services with `diskImages` the application's. The
// first call installs them and later ones keep them; false when something
// read the application's services before the first.
bool installApplicationServicesWith(std::unique_ptr<platform::DiskImageTool> diskImages);

// Records each start it is asked for; starts nothing, and fails when told to.
class RecordingLauncher final : public platform::Launcher {
public:
    struct Launch {
        std::filesystem::path bundle;
        std::vector<std::string> arguments;
    };

    platform::Status launchApplication(const std::filesystem::path& bundlePath,
                                       const std::vector<std::string>& arguments) override;
    platform::Status startDetached(const std::vector<std::string>& argv) override;

    std::vector<Launch> launches() const;

    bool fail = false;

private:
    mutable std::mutex mutex_;
    std::vector<Launch> launches_;
};

// Records the statuses posted instead of sending them.
class RecordingSessionBus final : public platform::SessionBus {
public:
    bool postSessionStatus(int status) override;
    std::vector<int> posted() const;

private:
    mutable std::mutex mutex_;
    std::vector<int> posted_;
};

// Takes every bundle for the publisher's, so tests need no signing key, and
// every volume for one whose manifest lists what stands on it, unbounded.
class AcceptingSignatureVerifier final : public platform::SignatureVerifier {
public:
    platform::Status verifyBundleSignature(const std::string&) override { return {}; }
    platform::Result<platform::codesign::VolumeManifest> verifyVolumeSignature(
        const std::string& mountPoint) override;
};
