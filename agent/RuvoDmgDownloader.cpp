#include "RuvoDmgDownloader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "DownloadProgress.h"
#include "JoinOutcome.h"
#include "Log.h"
#include "Paths.h"
#include "RequestLimits.h"
#include "RuvoAppUpgrader.h"
#include "SessionDetails.h"
#include "SystemVersion.h"
#include "VolumeCopy.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kImageFileName = "RuvoMac.dmg";
constexpr const char* kVolumeName = "Ruvo";
constexpr const char* kAgentBundleName = "Ruvo.app";

struct Companion {
    const char* name;
    const char* copiedLine;
};

// Copied after the agent has started, in this order.
constexpr std::array<Companion, 6> kCompanions{{
    {"RuvoCrashDetector", "%s : RuvoCrashDetector file copied"},
    {"TessroUserHandler", "%s : TessroUserHandler file copied"},
    {"RTPreLogin", "%s :RTPreLogin file copied"},
    {"RuvoPingAgent", "%s :RuvoPingAgent file copied"},
    {"CommandRelay", "%s :CommandRelay file copied"},
    {"extras_mac", "%s :extras_mac file copied"},
}};

bool isHttpsAddress(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    return address.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), address.begin(),
                      [](char expected, char given) { return std::tolower(given) == expected; });
}

std::string installedAgentBundle() {
    return (fs::path(RuvoAppUpgrader::agentSupportFolder()) / kAgentBundleName).string();
}

}  // namespace

RuvoDmgDownloader::RuvoDmgDownloader(const platform::Services& services)
    : services_(services), pass_(downloadedImagePath(), kVolumeName, services) {}

std::shared_ptr<RuvoDmgDownloader> RuvoDmgDownloader::create(const platform::Services& services) {
    return std::shared_ptr<RuvoDmgDownloader>(new RuvoDmgDownloader(services));
}

void RuvoDmgDownloader::postNotLaunched() {
    services_.sessionBus.postSessionStatus(0);
}

const std::vector<std::string>& RuvoDmgDownloader::launchArguments() {
    static const std::vector<std::string> arguments{
        "-timestamps",
        "{\"M3\":\"Agent downloaded time : 00:00:00 | Server : CDN\",\"M2\":\"Session Validated "
        ": 00:00:00\",\"M1\":\"Join Launched time : 00:00:00\",\"M4\":\"Agent launched time : "
        "00:00:00\"}"};
    return arguments;
}

std::string RuvoDmgDownloader::downloadedImagePath() {
    return RuvoAppUpgrader::agentSupportFolder() + kImageFileName;
}

std::string RuvoDmgDownloader::volumePath() {
    return (platform::Paths::volumesFolder() / kVolumeName).string();
}

void RuvoDmgDownloader::startDownLoadingRuvoMacDmg() {
    try {
        auto& session = SessionDetails::getInstance();
        const std::string address =
            session.isCdnAvailable()
                ? platform::format("%@", {session.cdnUrl()})
                : platform::format("https://%@/agent/RuvoMac.dmg", {session.webServerName()});
        RUVO_LOG("%s : Ruvo Dmg Url : %@", address);

        const auto system = platform::SystemVersion::current();
        RUVO_LOG("%s : System version details %@", system.productName);
        RUVO_LOG("%s : System version : %@", system.productVersion);

        // The image is only ever fetched over TLS: another scheme counts as
        // an unsupported address, before any connection is made.
        if (!isHttpsAddress(address)) {
            const auto error = platform::HttpError::unsupportedAddress(
                "Only https addresses are downloaded", address);
            RUVO_LOG("%s : Download failed! Error - %@ %@", error.localizedDescription,
                     error.failingUrl);
            RUVO_LOG("%s : Download failed! Whole Error - %@", error.description());
            JoinOutcome::failed(JoinFailure::DownloadFailed);
            turn_.reset();
            return;
        }

        auto request = SignedImagePass::downloadRequest(address);
        RequestLimits::current(services_.preferences).applyToDownload(request);
        request.headers.emplace_back("User-Agent", system.nameAndVersion());

        // The display hears the end of the download itself, before the
        // image is attached; a way out that misses it still ends it, when
        // the request and its completion let go of the reporter.
        auto progress = DownloadProgress::start();
        request.onProgress = [progress](const platform::TransferProgress& transferred) {
            progress->progressed(transferred);
        };
        pass_.download(std::move(request),
                       [self = shared_from_this(), progress,
                        turn = std::move(turn_)](platform::DownloadResult result) mutable {
                           self->finishDownload(result, progress);
                           // The pass ends here, not whenever the client
                           // drops this completion.
                           turn.reset();
                       });
    } catch (...) {
        RUVO_LOG_EXCEPTION();
        JoinOutcome::failed(JoinFailure::DownloadFailed);
    }
}

void RuvoDmgDownloader::holdTurn(std::shared_ptr<AgentPassTurn> turn) {
    turn_ = std::move(turn);
}

void RuvoDmgDownloader::finishDownload(const platform::DownloadResult& result,
                                       const std::shared_ptr<DownloadProgress>& progress) {
    // The lines belong to the download step, whose completion this is.
    const std::string routine = "RuvoDmgDownloader::startDownLoadingRuvoMacDmg";
    const auto log = [&routine](std::string_view format,
                                const std::optional<std::string>& first = std::nullopt,
                                const std::optional<std::string>& second = std::nullopt) {
        platform::Log::write(platform::format(format, {routine, first, second}));
    };
    try {
        if (result.error) {
            progress->end(false);
            log("%s : Download failed! Error - %@ %@", result.error->localizedDescription,
                result.error->failingUrl);
            log("%s : Download failed! Whole Error - %@", result.error->description());
            JoinOutcome::failed(JoinOutcome::failureOfDownload(*result.error));
            return;
        }
        if (auto stored = pass_.store(result.temporaryFile); !stored) {
            progress->end(false);
            log("%s : Error copying file to destination - %@", stored.error().text());
            JoinOutcome::failed(JoinOutcome::failureOfImage(stored.error()));
            return;
        }
        log("%s : Download finished successfully");
        // Any answer is stored and tried as an image, but only an image is a
        // download that succeeded.
        answeredWithImage_ = result.status >= 200 && result.status < 300;
        progress->end(answeredWithImage_);
        mountingRuvoMacDmg();
    } catch (...) {
        progress->end(false);
        platform::Log::writeException(routine);
        JoinOutcome::failed(JoinFailure::DownloadFailed);
    }
}

void RuvoDmgDownloader::mountingRuvoMacDmg() {
    try {
        const auto mounted = pass_.attach();
        RUVO_LOG("%s : dmg mount task termination status : %d", mounted.terminationStatus);
        if (services_.files.fileExistsAtPath(installedAgentBundle())) {
            // An agent is installed already. The volume this pass attached
            // is detached again: left attached, it would hold the mount
            // point. The one in place is the one that could not be removed
            // for the fresh agent.
            unMountingRuvoMacDmg();
            JoinOutcome::failed(JoinFailure::NotWritable);
            return;
        }
        copyAppFileAndLaunch();
        unMountingRuvoMacDmg();
    } catch (...) {
        RUVO_LOG_EXCEPTION();
        postNotLaunched();
        JoinOutcome::failed(JoinFailure::LaunchFailed);
    }
}

void RuvoDmgDownloader::copyAppFileAndLaunch() {
    try {
        const fs::path folder = RuvoAppUpgrader::agentSupportFolder();
        services_.files.createDirectoryAtPath(folder, true).ignore();

        // What a copy killed in an earlier run left goes before anything is
        // copied; an item in place is always whole.
        platform::sweepPartialCopies(folder.string()).ignore();

        const std::string bundlePath = installedAgentBundle();
        // The companions are programs the agent runs: the volume's signed
        // manifest is checked before anything is copied, and copies stay
        // within what it states.
        const auto verified = pass_.verifyVolume();
        std::optional<JoinFailure> failure;
        if (!verified) {
            RUVO_LOG("%s : Ruvo image not verified : %@", verified.error().text());
            // An error page stored as the image is a failed download, not
            // a damaged agent.
            failure = answeredWithImage_ ? JoinFailure::ImageDamaged : JoinFailure::DownloadFailed;
        } else if (const auto copied = pass_.copyOut(kAgentBundleName, bundlePath)) {
            RUVO_LOG("%s : Ruvo.app file copied");
        } else {
            failure = JoinOutcome::failureOfImage(copied.error());
        }
        const bool launched = verified && workspaceLaunchApplication(bundlePath);
        AgentPassGate::shared().launched(launched);
        if (launched) {
            JoinOutcome::agentStarted();
            RUVO_LOG("%s : App Path : %@ ruvo app file launched!", bundlePath);
            for (const auto& companion : kCompanions) {
                // Only what the manifest lists, and never over an item that
                // is already there: it stays as it is.
                if (pass_.lists(companion.name) &&
                    pass_.copyOut(companion.name, folder / companion.name)) {
                    platform::Log::write(platform::format(
                        companion.copiedLine, {platform::Log::routineName(__PRETTY_FUNCTION__)}));
                }
            }
        } else {
            platform::Log::write("ruvo app file not launched");
            postNotLaunched();
            JoinOutcome::failed(failure.value_or(JoinFailure::LaunchFailed));
        }

        pass_.deleteImage().ignore();
        unMountingRuvoMacDmg();
    } catch (...) {
        RUVO_LOG_EXCEPTION();
        postNotLaunched();
        JoinOutcome::failed(JoinFailure::LaunchFailed);
    }
}

bool RuvoDmgDownloader::workspaceLaunchApplication(const std::string& bundlePath) {
    try {
        // Whatever step finds a bundle that is not the publisher's, it is
        // neither started nor kept.
        if (const auto check = services_.signatures.verifyBundleSignature(bundlePath); !check) {
            const auto removal = services_.files.removeItemAtPath(bundlePath);
            std::error_code error;
            if (removal) {
                RUVO_LOG("%s : %@ failed its signature check, removed : %@", bundlePath,
                         check.error().text());
            } else if (fs::exists(fs::symlink_status(bundlePath, error))) {
                // Not started either way, but a bundle left behind must not
                // go unmentioned.
                RUVO_LOG("%s : %@ failed its signature check and could not be removed : %@ : %@",
                         bundlePath, check.error().text(), removal.error().text());
            }
            return false;
        }
        const auto launched = services_.launcher.launchApplication(bundlePath, launchArguments());
        if (!launched) {
            RUVO_LOG("%s : LaunchApplication: %@ could not be started : %@",
                     fs::path(bundlePath).filename().string(), launched.error().text());
            return false;
        }
        std::string arguments = "(";
        for (std::size_t i = 0; i < launchArguments().size(); ++i) {
            arguments += (i == 0 ? "" : ", ") + launchArguments()[i];
        }
        arguments += ")";
        RUVO_LOG("%s : LaunchApplication: %@ launched successfully with args : %@",
                 fs::path(bundlePath).filename().string(), arguments);
        return true;
    } catch (...) {
        RUVO_LOG_EXCEPTION();
        postNotLaunched();
        return false;
    }
}

void RuvoDmgDownloader::unMountingRuvoMacDmg() {
    try {
        // What this pass's mount attached, whatever the volume's name; a
        // volume it did not attach is never detached here.
        if (const auto detached = pass_.detachAttached()) {
            RUVO_LOG("%s : Dmg unmount task termination status : %d", detached->terminationStatus);
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}
