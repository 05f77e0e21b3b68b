#include "TestServices.h"

namespace {

template <class Service>
Service& either(const std::unique_ptr<Service>& own, Service& application) {
    return own ? *own : application;
}

}  // namespace

platform::Services TestServices::services() const {
    const platform::Services application = platform::applicationServices();
    return platform::Services{either(http, application.http),
                              either(files, application.files),
                              either(preferences, application.preferences),
                              either(diskImages, application.diskImages),
                              either(urlOpener, application.urlOpener),
                              either(credentials, application.credentials),
                              either(alerts, application.alerts),
                              either(scripts, application.scripts),
                              either(pathMonitors, application.pathMonitors),
                              either(proxyPane, application.proxyPane),
                              either(launcher, application.launcher),
                              either(sessionBus, application.sessionBus),
                              either(signatures, application.signatures)};
}

platform::Status RecordingLauncher::launchApplication(const std::filesystem::path& bundlePath,
                                                      const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    launches_.push_back({bundlePath, arguments});
    if (fail) {
        return platform::Error("the test's launcher refuses " + bundlePath.string());
    }
    return {};
}

platform::Status RecordingLauncher::startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return platform::Error("No program to start");
    }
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
