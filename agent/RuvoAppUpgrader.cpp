#include "RuvoAppUpgrader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>

#include "Bundle.h"
#include "FileManager.h"
#include "Log.h"
#include "Paths.h"
#include "RuvoDmgDownloader.h"
#include "SessionDetails.h"
#include "Utils.h"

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

// Something, a dangling link included, stands at the path.
bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return descriptor_; }
    bool close() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return ::close(descriptor) == 0;
    }

private:
    int descriptor_;
};

// A new file beside `target`, never one that already exists or a link
// someone placed there, readable and writable by its owner alone.
std::optional<std::pair<fs::path, int>> createPrivateFileBeside(const fs::path& target) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = target.parent_path() / ("." + target.filename().string() + "." +
                                                           std::to_string(random() % 1000000000));
        const int descriptor =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            return std::make_pair(candidate, descriptor);
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

enum class ReplaceOutcome { Replaced, NotCreated, NotReplaced };

// Writes the content to a fresh 0600 file in the same folder and renames it
// over the old one, so the agent finds either the complete new details or,
// when anything fails, the file as it was; never a half-written one.
ReplaceOutcome replaceFileAtomically(const fs::path& path, std::string_view content) {
    auto created = createPrivateFileBeside(path);
    if (!created) {
        return ReplaceOutcome::NotCreated;
    }
    const fs::path temporary = created->first;
    FileDescriptor file(created->second);
    // The mode asked for at creation passes through the umask; set it whole.
    const bool written = ::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), content) &&
                         ::fsync(file.get()) == 0 && file.close();
    if (!written) {
        ::unlink(temporary.c_str());
        return ReplaceOutcome::NotCreated;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ReplaceOutcome::NotReplaced;
    }
    FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return ReplaceOutcome::Replaced;
}

}  // namespace

RuvoAppUpgrader& RuvoAppUpgrader::getInstance() {
    static RuvoAppUpgrader& instance = []() -> RuvoAppUpgrader& {
        static platform::NoDestructor<RuvoAppUpgrader> upgrader;
        RUVO_LOG("%s : Update Info Object Allocated");
        return upgrader.get();
    }();
    return instance;
}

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
        if (!platform::FileManager::defaultManager().fileExistsAtPath(path)) {
            RUVO_LOG("%s : Ruvo app not found, Setting app version to zero ( default) %@", path);
            session.setLocalRuvoAppVersion("0");
            return;
        }
        // A bundle whose version cannot be read is reported as no agent at
        // all, so the service hands out a fresh one.
        std::optional<std::string> version;
        if (const auto bundle = platform::Bundle::atPath(path)) {
            version = bundle->shortVersion();
        }
        const std::string stored = platform::format("%@", {version.value_or("0")});
        session.setLocalRuvoAppVersion(stored);
        RUVO_LOG("%s local Ruvo App version : %@ %@", stored, path);
    } catch (const std::exception& exception) {
        RUVO_LOG_EXCEPTION(exception);
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void RuvoAppUpgrader::ruvoAppUpdater() {
    try {
        const std::string path = installedAgentPath();
        auto downloader = RuvoDmgDownloader::create();
        {
            auto& slot = downloaderSlot();
            std::lock_guard guard(slot.lock);
            slot.downloader = downloader;
        }
        if (!SessionDetails::getInstance().isUpdateNeeded()) {
            RUVO_LOG("%s : This mac has latest Ruvo App");
            modifyRuvoJoinDetails();
            downloader->workspaceLaunchApplication((fs::path(agentSupportFolder()) / "Ruvo.app"));
            return;
        }
        RUVO_LOG("%s : Updated Ruvo App Version Available in Server..");
        if (itemExists(path)) {
            platform::FileManager::defaultManager().removeItemAtPath(path);
        }
        modifyRuvoJoinDetails();
        downloader->startDownLoadingRuvoMacDmg();
    } catch (const std::exception& exception) {
        RUVO_LOG_EXCEPTION(exception);
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void RuvoAppUpgrader::modifyRuvoJoinDetails() {
    try {
        RUVO_LOG("%s : Modify joindetails called!");
        const std::string path = joinDetailsPath();
        auto& session = SessionDetails::getInstance();
        const bool present = itemExists(path);
        if (present) {
            RUVO_LOG("%s : ruvojoindetails.conf file already Present in folder %@", path);
        } else {
            RUVO_LOG("%s : ruvojoindetails.conf file Not Present in folder %@", path);
        }
        const std::string content = platform::format(
            "RUVO_MEETING_IND\n&key=%@&webServerName=%@&pellar_token=%@&c_plugin=true&DC=%@&"
            "email=%@&is_custom_domain=%@&",
            {session.sessionKey(), session.webServerName(), session.pellarToken(), session.dcName(),
             session.name(), session.customDomainEnabled()});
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
        const ReplaceOutcome outcome = replaceFileAtomically(path, content);
        if (outcome == ReplaceOutcome::Replaced) {
            RUVO_LOG("%s : New ruvojoindetails.conf file has been created by Pellar in folder %@ ",
                     path);
        } else if (outcome == ReplaceOutcome::NotReplaced && present) {
            // What holds the name cannot be renamed over (a folder): it stays
            // as it was, as an old file that cannot be removed would.
            RUVO_LOG("%s : Unable to Remove old ruvojoindetails.conf file by Pellar in folder %@",
                     path);
        } else {
            RUVO_LOG("%s : Unable to create New ruvojoindetails.conf file by Pellar in folder %@",
                     path);
        }
    } catch (const std::exception& exception) {
        RUVO_LOG_EXCEPTION(exception);
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}
