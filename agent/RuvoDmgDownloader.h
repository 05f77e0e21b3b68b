#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AgentPassGate.h"
#include "HttpClient.h"
#include "SignedImagePass.h"

class DownloadProgress;

// One pass of fetching the agent: download the disk image, attach it, copy
// the agent out, launch it, copy its companions, and clean up, as named steps
// over one signed-image pass. Each step calls the next; a failed launch posts
// the status-0 session-bus signal. How the pass ends goes to JoinOutcome.
class RuvoDmgDownloader : public std::enable_shared_from_this<RuvoDmgDownloader> {
public:
    static std::shared_ptr<RuvoDmgDownloader> create(
        const platform::Services& services = platform::applicationServices());

    RuvoDmgDownloader(const RuvoDmgDownloader&) = delete;
    RuvoDmgDownloader& operator=(const RuvoDmgDownloader&) = delete;

    // Starts the download and returns at once; the pass goes on in the
    // download's completion, which keeps this downloader alive, and the
    // turn given with holdTurn() until the pass has ended.
    void startDownLoadingRuvoMacDmg();
    // The pass's hold on the one agent pass of the process (AgentPassGate).
    void holdTurn(std::shared_ptr<AgentPassTurn> turn);
    void mountingRuvoMacDmg();
    void copyAppFileAndLaunch();
    // Verifies the bundle's signature and launches it with the fixed launch
    // arguments; a bundle that fails verification is deleted. True when the
    // agent's process was started.
    bool workspaceLaunchApplication(const std::string& bundlePath);
    void unMountingRuvoMacDmg();

    // The two launch arguments the agent is always started with.
    static const std::vector<std::string>& launchArguments();

    // Where the image is saved and where it is attached.
    static std::string downloadedImagePath();
    static std::string volumePath();

private:
    explicit RuvoDmgDownloader(const platform::Services& services);
    void postNotLaunched();
    // The download's completion: stores the image and attaches it.
    void finishDownload(const platform::DownloadResult& result,
                        const std::shared_ptr<DownloadProgress>& progress);

    platform::Services services_;
    SignedImagePass pass_;
    // The download was answered with a success status; any other answer is
    // stored and tried too, but is no agent.
    bool answeredWithImage_ = true;
    std::shared_ptr<AgentPassTurn> turn_;
};
