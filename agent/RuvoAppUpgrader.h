#pragma once

#include <memory>
#include <string>

#include "NoDestructor.h"
#include "Services.h"

class RuvoDmgDownloader;

// Reads the installed agent's version, takes the download-or-launch decision
// for a join and writes the join details that the agent reads when it starts.
class RuvoAppUpgrader {
public:
    // The one upgrader, created on first use on the application's services.
    static RuvoAppUpgrader& getInstance();

    // The application uses getInstance(); tests make their own on services
    // of their own. Uses the services' files and signature check, and makes
    // its downloaders with them.
    explicit RuvoAppUpgrader(const platform::Services& services);

    RuvoAppUpgrader(const RuvoAppUpgrader&) = delete;
    RuvoAppUpgrader& operator=(const RuvoAppUpgrader&) = delete;

    // Stores the installed agent's version in `localRuvoAppVersion`, "0" when
    // no agent is installed.
    void ruvoAppVersionCheck();

    // Writes the join details, then launches the installed agent when it is
    // current, or removes it and starts a fresh download when the last
    // agent-update answer asked for one.
    void ruvoAppUpdater();

    // Replaces the join-details file with the session store's values.
    void modifyRuvoJoinDetails();

    // The downloader that the latest ruvoAppUpdater created; empty before the
    // first. A download still running keeps its own downloader alive.
    static std::shared_ptr<RuvoDmgDownloader> ruvoDmgDownloader();

    // The agent support folder, with its trailing "/".
    static std::string agentSupportFolder();
    // The installed agent's bundle as the version check forms it.
    static std::string installedAgentPath();
    static std::string joinDetailsPath();

private:
    platform::Services services_;
};
