#include "RuvoAppUpgrader.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "AgentPassGate.h"
#include "Bundle.h"
#include "CodeSignature.h"
#include "FileManager.h"
#include "JoinOutcome.h"
#include "Log.h"
#include "Paths.h"
#include "PrivateFile.h"
#include "RuvoDmgDownloader.h"
#include "SessionDetails.h"
#include "Utils.h"
#include "VolumeCopy.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kJoinDetailsFileName = "ruvojoindetails.conf";

struct DownloaderSlot {
    std::mutex lock;
    std::shared_ptr<RuvoDmgDownloader> downloader;
};

DownloaderSlot& downloaderSlot() {
    static platform::NoDestructor<DownloaderSlot> slot;
    return slot.get();
}

// The agent reads the second line as "&"-separated name=value fields up to
// the end of the line: a value holding "&", a line break or another control
// character would add fields of its own (a session key among them).
bool joinDetailsCanCarry(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '&' || byte < 0x20 || byte == 0x7F;
    });
}

// The value as the file may hold it: left out, as an absent one is, when the
// format cannot carry it.
std::optional<std::string> joinDetailsValue(std::string_view routine, std::string_view field,
                                            const std::optional<std::string>& value) {
    if (!value || joinDetailsCanCarry(*value)) {
        return value;
    }
    platform::Log::write(platform::format(
        "%s : The %@ holds a character the join details cannot carry; it is left out",
        {routine, field}));
    return std::nullopt;
}

}  // namespace

RuvoAppUpgrader& RuvoAppUpgrader::getInstance() {
    static RuvoAppUpgrader& instance = []() -> RuvoAppUpgrader& {
        static platform::NoDestructor<RuvoAppUpgrader> upgrader(platform::applicationServices());
        RUVO_LOG("%s : Update Info Object Allocated");
        return upgrader.get();
    }();
    return instance;
}

RuvoAppUpgrader::RuvoAppUpgrader(const platform::Services& services) : services_(services) {}

std::string RuvoAppUpgrader::agentSupportFolder() {
    return platform::Paths::homeRelative(Utils::kRuvoMeetingNativeSuffix);
}

std::string RuvoAppUpgrader::installedAgentPath() {
    return platform::format("%@/Ruvo.app", {agentSupportFolder()});
}

std::string RuvoAppUpgrader::joinDetailsPath() {
    return agentSupportFolder() + kJoinDetailsFileName;
}

std::shared_ptr<RuvoDmgDownloader> RuvoAppUpgrader::ruvoDmgDownloader() {
    auto& slot = downloaderSlot();
    std::lock_guard guard(slot.lock);
    return slot.downloader;
}

void RuvoAppUpgrader::ruvoAppVersionCheck() {
    try {
        const std::string path = installedAgentPath();
        auto& session = SessionDetails::getInstance();
        // A bundle that does not verify (one a killed copy left, or one
        // changed since) counts as no agent at all, so the service hands
        // out a fresh one.
        const bool present = services_.files.fileExistsAtPath(path);
        const auto verified =
            present ? services_.signatures.verifyBundleSignature(path) : platform::Status();
        if (present && !verified) {
            RUVO_LOG("%s : %@ failed its signature check : %@", path, verified.error().text());
        }
        if (!present || !verified) {
            RUVO_LOG("%s : Ruvo app not found, Setting app version to zero ( default) %@", path);
            session.setLocalRuvoAppVersion("0");
            return;
        }
        // A bundle whose version cannot be read is reported as no agent at
        // all too.
        std::optional<std::string> version;
        if (const auto bundle = platform::Bundle::atPath(path)) {
            version = bundle->shortVersion();
        }
        const std::string stored = platform::format("%@", {version.value_or("0")});
        session.setLocalRuvoAppVersion(stored);
        RUVO_LOG("%s local Ruvo App version : %@ %@", stored, path);
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void RuvoAppUpgrader::ruvoAppUpdater() {
    try {
        const std::string path = installedAgentPath();
        auto downloader = RuvoDmgDownloader::create(services_);
        {
            auto& slot = downloaderSlot();
            std::lock_guard guard(slot.lock);
            slot.downloader = downloader;
        }
        const std::string bundle = (fs::path(agentSupportFolder()) / "Ruvo.app").string();
        auto& gate = AgentPassGate::shared();
        while (!gate.begin()) {
            // A pass runs: it launches the agent with these details, or
            // launches it once more when it has already done so.
            modifyRuvoJoinDetails();
            if (gate.join()) {
                RUVO_LOG("%s : An agent pass is running; this join is joined to it");
                return;
            }
        }
        // A copy killed in an earlier run (a companion's, after the agent
        // had started) leaves a partial one; every pass removes it, the
        // launch of the installed agent too.
        platform::sweepPartialCopies(agentSupportFolder()).ignore();
        auto turn = std::make_shared<AgentPassTurn>([services = services_, bundle] {
            RuvoDmgDownloader::create(services)->workspaceLaunchApplication(bundle);
        });
        if (!SessionDetails::getInstance().isUpdateNeeded()) {
            RUVO_LOG("%s : This mac has latest Ruvo App");
            modifyRuvoJoinDetails();
            const bool launched = downloader->workspaceLaunchApplication(bundle);
            gate.launched(launched);
            if (launched) {
                JoinOutcome::agentStarted();
            } else {
                JoinOutcome::failed(JoinFailure::LaunchFailed);
            }
            return;
        }
        RUVO_LOG("%s : Updated Ruvo App Version Available in Server..");
        services_.files.removeItemAtPath(path).ignore();
        modifyRuvoJoinDetails();
        downloader->holdTurn(std::move(turn));
        downloader->startDownLoadingRuvoMacDmg();
    } catch (...) {
        RUVO_LOG_EXCEPTION();
        JoinOutcome::failed(JoinFailure::LaunchFailed);
    }
}

void RuvoAppUpgrader::modifyRuvoJoinDetails() {
    try {
        RUVO_LOG("%s : Modify joindetails called!");
        const std::string path = joinDetailsPath();
        auto& session = SessionDetails::getInstance();
        const bool present = services_.files.fileExistsAtPath(path);
        if (present) {
            RUVO_LOG("%s : ruvojoindetails.conf file already Present in folder %@", path);
        } else {
            RUVO_LOG("%s : ruvojoindetails.conf file Not Present in folder %@", path);
        }
        const std::string routine = platform::Log::routineName(__PRETTY_FUNCTION__);
        const std::string content = platform::format(
            "RUVO_MEETING_IND\n&key=%@&webServerName=%@&pellar_token=%@&c_plugin=true&DC=%@&"
            "email=%@&is_custom_domain=%@&",
            {joinDetailsValue(routine, "session key", session.sessionKey()),
             joinDetailsValue(routine, "web server name", session.webServerName()),
             joinDetailsValue(routine, "deployment token", session.pellarToken()),
             joinDetailsValue(routine, "data centre", session.dcName()),
             joinDetailsValue(routine, "email", session.name()),
             joinDetailsValue(routine, "custom domain flag", session.customDomainEnabled())});
        if (present) {
            RUVO_LOG(
                "%s : Ruvo Joindetails Content : Session key=%@ webServerName=%@ DC=%@ "
                "customDomain=%@",
                platform::redacted(session.sessionKey()), session.webServerName(), session.dcName(),
                session.customDomainEnabled());
        } else {
            RUVO_LOG("%s : Ruvo Joindetails Content : Session key=%@ webServerName=%@ DC=%@",
                     platform::redacted(session.sessionKey()), session.webServerName(),
                     session.dcName());
        }
        // A new 0600 file renamed over the old one. When that cannot be
        // done, the old file goes and creation is tried once more, so the
        // agent finds the new details or none, never the previous session's.
        platform::FileManager& files = services_.files;
        bool created = platform::replaceFileAtomically(path, content, 0600);
        if (!created && present) {
            if (!files.removeItemAtPath(path)) {
                RUVO_LOG(
                    "%s : Unable to Remove old ruvojoindetails.conf file by Pellar in folder %@",
                    path);
                return;
            }
            created = platform::replaceFileAtomically(path, content, 0600);
        }
        if (created) {
            RUVO_LOG("%s : New ruvojoindetails.conf file has been created by Pellar in folder %@ ",
                     path);
        } else {
            RUVO_LOG("%s : Unable to create New ruvojoindetails.conf file by Pellar in folder %@",
                     path);
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}
