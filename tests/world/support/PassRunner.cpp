// An agent or update pass in a process of its own, for the tests that kill
// a pass at a given point or quit during one:
//
//   ruvo-pass-runner agent HOST SESSION-KEY EMAIL TOKEN
//     a join as the bridge runs it: the version check, the agent-update
//     request and the upgrader's decision, to the end of the pass;
//   ruvo-pass-runner update URL
//     an update pass that fetches the image from URL.
//
// With RUVO_PASS_RUNNER_MARKER=<path> and RUVO_PASS_RUNNER_PAUSE=mount (once
// the image is attached) or detach (just before the pass detaches it), the
// pass writes the marker there and waits to be killed; with
// RUVO_PASS_RUNNER_QUIT=1 as well, the process then quits the way the
// application does: it detaches what the passes attached, giving them a
// moment first, and exits.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ApiHandler.h"
#include "DiskImage.h"
#include "HttpClient.h"
#include "NoDestructor.h"
#include "RuvoAppUpgrader.h"
#include "RuvoPellarUpdater.h"
#include "Services.h"
#include "SessionDetails.h"
#include "SignedImagePass.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : value;
}

// Reached when the pass pauses, for the quitting main thread.
struct Pause {
    std::mutex mutex;
    std::condition_variable reached;
    bool paused = false;

    void arrive(const std::string& marker) {
        std::ofstream(marker) << "paused\n";
        {
            std::lock_guard lock(mutex);
            paused = true;
        }
        reached.notify_all();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
};

Pause& thePause() {
    static platform::NoDestructor<Pause> shared;
    return shared.get();
}

class PausingDiskImageTool final : public platform::DiskImageTool {
public:
    PausingDiskImageTool(std::unique_ptr<platform::DiskImageTool> real, std::string point,
                         std::string marker)
        : real_(std::move(real)), point_(std::move(point)), marker_(std::move(marker)) {}

    platform::DiskImageToolRun mount(const std::string& imagePath) override {
        auto run = real_->mount(imagePath);
        if (point_ == "mount") {
            thePause().arrive(marker_);
        }
        return run;
    }
    platform::DiskImageToolRun detach(const std::string& mountPoint) override {
        if (point_ == "detach") {
            thePause().arrive(marker_);
        }
        return real_->detach(mountPoint);
    }

    platform::DiskImageTool& real() { return *real_; }

private:
    std::unique_ptr<platform::DiskImageTool> real_;
    std::string point_;
    std::string marker_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: ruvo-pass-runner agent HOST SESSION-KEY EMAIL TOKEN | update URL\n");
    return 2;
}

void join(const std::string& host, const std::string& key, const std::string& email,
          const std::string& token) {
    auto& session = SessionDetails::getInstance();
    session.setWebServerName(host);
    session.setDcName("US");
    session.setSessionKey(key);
    session.setName(email);
    session.setPellarToken(token);
    session.setCustomDomainEnabled("false");
    RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();
    ApiHandler::getInstance().checkRuvoTessroUpdateWithCompletion([](bool answered) {
        if (answered) {
            RuvoAppUpgrader::getInstance().ruvoAppUpdater();
        }
    });
}

void update(const std::string& url) {
    auto& session = SessionDetails::getInstance();
    session.setPellarUpdateNeeded(true);
    session.setPellarDownloadUrl(url);
    session.setRuvoPellarNativeFolder(RuvoPellarUpdater::stagingFolder());
    if (auto updater = RuvoPellarUpdater::getInstance()) {
        updater->checkRuvoPellarUpdate();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string point = environment("RUVO_PASS_RUNNER_PAUSE");
    auto tool =
        std::make_unique<PausingDiskImageTool>(platform::makeDiskImageTool(RUVO_DISKIMAGE_TOOL),
                                               point, environment("RUVO_PASS_RUNNER_MARKER"));
    auto& real = tool->real();
    // The runner is an application of its own: its passes, made through
    // the accessors as the application's are, run on this set.
    platform::ServiceSet services =
        platform::makeDesktopServices(platform::PreferenceLayers::forDomain(RUVO_APP_ID, {}));
    services.diskImages = std::move(tool);
    if (!platform::installApplicationServices(std::move(services))) {
        return 4;
    }

    if (arguments.size() == 5 && arguments[0] == "agent") {
        join(arguments[1], arguments[2], arguments[3], arguments[4]);
    } else if (arguments.size() == 2 && arguments[0] == "update") {
        update(arguments[1]);
    } else {
        return usage();
    }

    if (!point.empty() && environment("RUVO_PASS_RUNNER_QUIT") == "1") {
        std::unique_lock lock(thePause().mutex);
        thePause().reached.wait(lock, [] { return thePause().paused; });
        lock.unlock();
        const bool detached =
            SignedImagePass::detachEverything(std::chrono::milliseconds(300), real);
        std::fflush(nullptr);
        // The paused pass never returns: the process ends under it, as the
        // application's does at quit.
        _exit(detached ? 0 : 3);
    }
    platform::applicationServices().http.waitForPendingRequests();
    std::fflush(nullptr);
    return 0;
}
