#include "RuvoPellarUpdater.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "ApiHandler.h"
#include "FileManager.h"
#include "Log.h"
#include "NoDestructor.h"
#include "Paths.h"
#include "RequestLimits.h"
#include "SessionDetails.h"
#include "Utils.h"
#include "VolumeCopy.h"

namespace {

// Passes share the image file, the volume and the staged bundle, so only one
// runs at a time: a pass asked for while another is under way is not started
// (and says so); the next update check asks again.
std::atomic<bool> passRunning{false};

// Held by a pass from the start of its download to the end of its chain.
class PassGuard {
public:
    static std::shared_ptr<PassGuard> claim() {
        bool expected = false;
        if (!passRunning.compare_exchange_strong(expected, true)) {
            return nullptr;
        }
        return std::shared_ptr<PassGuard>(new PassGuard);
    }
    ~PassGuard() { passRunning.store(false); }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;

private:
    PassGuard() = default;
};

bool isHttpsAddress(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    return address.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), address.begin(),
                      [](char expected, char given) { return std::tolower(given) == expected; });
}

// Where the bundle staged in this run came from.
struct StagedAddress {
    std::mutex lock;
    std::optional<std::string> address;
};

StagedAddress& stagedAddressSlot() {
    static platform::NoDestructor<StagedAddress> slot;
    return slot.get();
}

std::optional<std::string> stagedAddress() {
    auto& slot = stagedAddressSlot();
    std::lock_guard guard(slot.lock);
    return slot.address;
}

void setStagedAddress(std::optional<std::string> address) {
    auto& slot = stagedAddressSlot();
    std::lock_guard guard(slot.lock);
    slot.address = std::move(address);
}

bool entryExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

void removeStagedBundle(platform::FileManager& files, std::string_view routine,
                        const std::string& staged, const std::string& folder) {
    if (files.removeItemAtPath(staged)) {
        platform::Log::write(platform::format(
            "%s : Existing Updated Ruvo Pellar Removed in folder %@", {routine, folder}));
    }
}

}  // namespace

RuvoPellarUpdater::RuvoPellarUpdater(const platform::Services& services)
    : services_(services), pass_(downloadedImagePath(), kVolumeName, services) {}

std::string RuvoPellarUpdater::incomingBundlePath() {
    return stagingFolder() + "." + kBundleName + ".incoming";
}

std::shared_ptr<RuvoPellarUpdater> RuvoPellarUpdater::getInstance() {
    try {
        std::shared_ptr<RuvoPellarUpdater> updater(
            new RuvoPellarUpdater(platform::applicationServices()));
        RUVO_LOG("%s : Update Info Object Allocated");
        return updater;
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
    return nullptr;
}

void RuvoPellarUpdater::registerUpdateStarter() {
    ApiHandler::setPellarUpdateStarter([] {
        if (auto updater = getInstance()) {
            updater->checkRuvoPellarUpdate();
        }
    });
}

std::string RuvoPellarUpdater::stagingFolder() {
    return platform::Paths::homeRelative(Utils::kRuvoPellarNativeSuffix);
}

std::string RuvoPellarUpdater::downloadedImagePath() {
    return stagingFolder() + kImageName;
}

std::string RuvoPellarUpdater::stagedBundlePath() {
    return stagingFolder() + kBundleName;
}

std::optional<std::string> RuvoPellarUpdater::latestPellarDmgPath() const {
    return pass_.attachedMountPoint();
}

void RuvoPellarUpdater::checkRuvoPellarUpdate() {
    try {
        if (SessionDetails::getInstance().pellarUpdateNeeded()) {
            downloadPellardmg();
        } else {
            RUVO_LOG("%s Ruvo Tessro Pellar has Latest Version.");
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void RuvoPellarUpdater::downloadPellardmg() {
    try {
        auto pass = PassGuard::claim();
        if (!pass) {
            RUVO_LOG("%s : An update pass is already running; this one is not started");
            return;
        }
        auto& session = SessionDetails::getInstance();
        auto& files = services_.files;
        const std::string folder = stagingFolder();
        if (!files.fileExistsAtPath(folder)) {
            files.createDirectoryAtPath(folder, true).ignore();
        }
        const auto downloadUrl = session.pellarDownloadUrl();
        const std::string url = downloadUrl
                                    ? *downloadUrl
                                    : platform::format("https://%@/agent/RuvoTessroPellar.dmg",
                                                       {session.webServerName()});
        const auto token = session.pellarToken();
        RUVO_LOG("%s : Ruvo Pellar Dmg Url : %@", platform::redactedWithin(url, token));

        // Every restored connection runs the update check, and once the
        // service has said "update" every check starts a pass: an image
        // staged in this run from the same address is not fetched again.
        if (session.isAppReplaceFlag() && stagedAddress() == url) {
            RUVO_LOG("%s : The update from %@ is staged already; it is not downloaded again",
                     platform::redactedWithin(url, token));
            return;
        }
        // The image is only ever fetched over TLS: another scheme counts as
        // an unsupported address, before any connection is made.
        if (!isHttpsAddress(url)) {
            finishDownload({0,
                            platform::HttpError::unsupportedAddress(
                                "Only https addresses are downloaded", url),
                            {},
                            url},
                           token);
            return;
        }
        downloadUrl_ = url;

        auto request = SignedImagePass::downloadRequest(url);
        RequestLimits::current(services_.preferences).applyToDownload(request);
        pass_.download(std::move(request), [self = shared_from_this(), pass,
                                            token](platform::DownloadResult result) mutable {
            self->finishDownload(result, token);
            // The pass ends here, not whenever the client drops this
            // completion.
            pass.reset();
        });
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void RuvoPellarUpdater::finishDownload(const platform::DownloadResult& result,
                                       const std::optional<std::string>& token) {
    // The lines belong to the download step, whose completion this is.
    const std::string routine = "RuvoPellarUpdater::downloadPellardmg";
    auto log = [&routine](std::string_view format,
                          const std::optional<std::string>& first = std::nullopt,
                          const std::optional<std::string>& second = std::nullopt) {
        platform::Log::write(platform::format(format, {routine, first, second}));
    };
    try {
        if (result.error) {
            log("%s : Download failed! Error - %@ %@ ",
                platform::redactedWithin(result.error->localizedDescription, token),
                platform::redactedWithin(result.error->failingUrl, token));
            log("%s : Download failed! Whole Error - %@",
                platform::redactedWithin(result.error->description(), token));
            return;
        }
        if (auto stored = pass_.store(result.temporaryFile); !stored) {
            log("%s : Error copying file to destination - %@", stored.error().text());
            return;
        }
        log("%s : Download finished successfully");
        mountingRuvoPellarDmg();
    } catch (...) {
        platform::Log::writeException(routine);
    }
}

void RuvoPellarUpdater::mountingRuvoPellarDmg() {
    try {
        // Held for the attach, copy and detach of one image, even when a step
        // is called on its own; recursive because each step runs the next.
        // The replacement at exit takes it too.
        std::lock_guard guard(Utils::stagedBundleLock());
        pass_.attach();
        copyAppFile();
    } catch (...) {
        RUVO_LOG("%s : Exception: %@", platform::Log::currentExceptionDescription());
    }
}

void RuvoPellarUpdater::copyAppFile() {
    const std::string routine = platform::Log::routineName(__PRETTY_FUNCTION__);
    try {
        std::lock_guard guard(Utils::stagedBundleLock());
        auto& files = services_.files;
        auto& session = SessionDetails::getInstance();
        const std::string folder = stagingFolder();
        const std::string staged = stagedBundlePath();
        const std::string incoming = incomingBundlePath();
        files.removeItemAtPath(incoming).ignore();
        // What a copy killed in an earlier run left goes too.
        platform::sweepPartialCopies(folder).ignore();

        // A bundle staged earlier in this run stays until its successor
        // verifies: a pass that stages nothing (an error page saved as the
        // image) must not take away the update that exit is to apply. One
        // left from an earlier start is never applied and goes at once.
        const bool stagedPresent = entryExists(staged);
        const bool keepUntilReplaced = session.isAppReplaceFlag() && stagedPresent;
        if (!stagedPresent) {
            RUVO_LOG("%s : No Existing Updated Ruvo Pellar Present in folder %@", folder);
        } else if (!keepUntilReplaced) {
            removeStagedBundle(files, routine, staged, folder);
        }

        // The staged bundle's place never receives a partial or unverified
        // bundle: only a volume that matches its signed manifest is copied
        // from, and the copy waits beside it until it verifies.
        platform::Status staging;
        if (auto verified = pass_.verifyVolume(); !verified) {
            staging = verified.error().within("the volume " + pass_.volumePath().string() +
                                              " does not verify");
        } else if (auto copied = pass_.copyOutVerified(kBundleName, incoming); !copied) {
            staging = copied.error();
        }
        if (staging) {
            if (keepUntilReplaced) {
                removeStagedBundle(files, routine, staged, folder);
            }
            std::error_code error;
            std::filesystem::rename(incoming, staged, error);
            if (error) {
                staging = platform::Error("could not move the copy into place: " + error.message());
            }
        }
        if (!staging) {
            RUVO_LOG("%s : Ruvo Tessro Pellar.app not staged : %@", staging.error().text());
            files.removeItemAtPath(incoming).ignore();
        } else {
            session.setIsAppReplaceFlag(true);
            setStagedAddress(downloadUrl_);
            RUVO_LOG("%s : Ruvo Tessro Pellar.app file copied to  RuvoPellarNative folder");
        }

        unMountingRuvoPellarDmg();
        if (files.fileExistsAtPath(pass_.imagePath())) {
            pass_.deleteImage().ignore();
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void RuvoPellarUpdater::unMountingRuvoPellarDmg() {
    try {
        std::lock_guard guard(Utils::stagedBundleLock());
        if (const auto mountPoint = latestPellarDmgPath()) {
            const auto run = pass_.detach(*mountPoint);
            RUVO_LOG("%s : Dmg unmount task termination status : %d", run.terminationStatus);
        } else {
            RUVO_LOG("%s : No Pellar DMG is mounted to unmount");
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}
