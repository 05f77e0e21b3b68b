#include "NetworkMonitor.h"

#include <utility>

#include "NoDestructor.h"
#include "RequestLimits.h"
#include "Url.h"

NetworkMonitor& NetworkMonitor::shared() {
    static platform::NoDestructor<NetworkMonitor> instance(platform::applicationServices());
    return instance.get();
}

NetworkMonitor::NetworkMonitor(const platform::Services& services)
    : services_(services), liveness_(std::make_shared<Liveness>(Liveness{this})) {}

NetworkMonitor::~NetworkMonitor() {
    liveness_.reset();
    if (monitor_) {
        monitor_->cancel();
    }
}

void NetworkMonitor::setNetworkMonitorDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate) {
    networkMonitorDelegate_ = std::move(delegate);
}

std::shared_ptr<NetworkMonitorDelegate> NetworkMonitor::networkMonitorDelegate() const {
    return networkMonitorDelegate_.lock();
}

void NetworkMonitor::setReachabilityInterval(std::chrono::milliseconds interval) {
    reachabilityInterval_ = interval;
}

void NetworkMonitor::startMonitoringReachability(const std::string& url) {
    urlString_ = url;
    ++generation_;
    // The window restarts monitoring after a failed load and shows the
    // offline page until it hears of a restored connection: a server still
    // counted reachable from before would never be reported, and the window
    // would stay offline.
    isWebsiteReachable_ = false;
    // A cancelled path monitor cannot start again, and a running one keeps
    // the handler it started with: either way a new one takes over.
    if (monitor_) {
        monitor_->cancel();
    }
    monitor_ = services_.pathMonitors.makeNetworkPathMonitor();
    monitor_->start([liveness = std::weak_ptr<Liveness>(liveness_), generation = generation_] {
        platform::postToMainThread([liveness, generation] {
            if (const auto alive = liveness.lock()) {
                alive->monitor->pathDidUpdate(generation);
            }
        });
    });
}

void NetworkMonitor::pathDidUpdate(std::uint64_t generation) {
    if (generation != generation_) {
        return;
    }
    startWebsiteReachabilityChecking();
}

void NetworkMonitor::stopNetworkMonitoring() {
    ++generation_;
    if (monitor_) {
        monitor_->cancel();
        monitor_.reset();
    }
    stopWebsiteReachabilityChecks();
}

void NetworkMonitor::startWebsiteReachabilityChecking() {
    reachabilityTimer_.reset();
    reachabilityTimer_ = std::make_unique<platform::RepeatingTimer>(
        reachabilityInterval_, [this] { checkWebsiteReachability(); });
}

void NetworkMonitor::stopWebsiteReachabilityChecks() {
    reachabilityTimer_.reset();
}

platform::HttpRequest NetworkMonitor::probeRequest(const std::string& url) const {
    platform::HttpRequest request;
    request.url = url;
    request.method = "GET";
    request.headers.emplace_back("User-Agent", kProbeUserAgent);
    // The client keeps no response cache, so "a cached answer, else load"
    // always loads. It cannot wait for connectivity either: without a network
    // the probe fails at once or at this time-out, and is reported as any
    // other failure.
    request.timeout = kProbeTimeout;
    // However slowly the server answers, a probe ends by its time limit, and
    // its body (the join page) is not kept: only the status counts.
    request.timeLimit = RequestLimits::current(services_.preferences).probeTimeLimit;
    request.discardBody = true;
    request.followRedirects = true;
    return request;
}

void NetworkMonitor::checkWebsiteReachability() {
    if (probeInFlight_ || !platform::Url::parse(urlString_)) {
        return;
    }
    probeInFlight_ = true;
    const std::weak_ptr<Liveness> liveness = liveness_;
    services_.http.sendAsync(probeRequest(urlString_), [liveness, generation = generation_](
                                                           platform::HttpResponse response) {
        if (liveness.expired()) {
            return;
        }
        platform::postToMainThread([liveness, generation, response = std::move(response)] {
            if (const auto alive = liveness.lock()) {
                alive->monitor->websiteReachabilityDidFinish(generation, response);
            }
        });
    });
}

void NetworkMonitor::websiteReachabilityDidFinish(std::uint64_t generation,
                                                  const platform::HttpResponse& response) {
    probeInFlight_ = false;
    if (generation != generation_) {
        return;
    }
    const auto delegate = networkMonitorDelegate_.lock();
    const auto failure = failedConnectionOf(response);
    if (!failure) {
        if (isWebsiteReachable_) {
            return;
        }
        isWebsiteReachable_ = true;
        if (delegate) {
            delegate->didRestoreConnection();
        }
        return;
    }
    isWebsiteReachable_ = false;
    if (delegate) {
        delegate->didFailedToConnect(*failure);
    }
}
