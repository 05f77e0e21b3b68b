#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ConnectionFailure.h"
#include "HttpClient.h"
#include "MainContext.h"
#include "NetworkPathMonitor.h"
#include "Services.h"

// What the window hears from the monitor, always on the main thread.
class NetworkMonitorDelegate {
public:
    virtual ~NetworkMonitorDelegate() = default;

    // The web server answered with status 200 after a failed probe or after
    // the start.
    virtual void didRestoreConnection() = 0;
    // A probe failed, for the reason given.
    virtual void didFailedToConnect(const FailedConnection& failure) = 0;
};

// What the window's page flow asks of the monitor, so that the flow can be
// driven without a network.
class ReachabilityMonitor {
public:
    virtual ~ReachabilityMonitor() = default;

    virtual void setNetworkMonitorDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate) = 0;
    // Probes `url` from now on, also after a stop; a later call replaces the
    // address.
    virtual void startMonitoringReachability(const std::string& url) = 0;
    // Stops the probes and the path monitor until the next start.
    virtual void stopNetworkMonitoring() = 0;
};

// Watches the network path and probes the join page's web server every two
// seconds. Every field is used on the main thread only.
class NetworkMonitor final : public ReachabilityMonitor {
public:
    static constexpr std::chrono::milliseconds kReachabilityInterval{2000};
    static constexpr std::chrono::seconds kProbeTimeout{10};
    static constexpr const char* kProbeUserAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/91.0.4472.124 Safari/537.36";

    // The process's one monitor, on the application's services, which lives
    // until the process ends.
    static NetworkMonitor& shared();

    // The application uses shared(); tests make their own on services of
    // their own, which start from the initial state. Uses the services'
    // HTTP client and path monitors. Destroying one drops the outcomes of
    // its probes that are still in flight.
    explicit NetworkMonitor(const platform::Services& services);
    ~NetworkMonitor() override;
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Held weakly, as the bridge holds its delegate: the window owns its
    // controller, and a report after the window has gone is dropped.
    void setNetworkMonitorDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate) override;
    std::shared_ptr<NetworkMonitorDelegate> networkMonitorDelegate() const;

    // Probes `url` from now on and (re)starts the path monitor, also after a
    // stop. The server counts as unreachable until a probe of this run
    // answers, so the run's first 200 is reported as a restored connection.
    void startMonitoringReachability(const std::string& url) override;
    void stopNetworkMonitoring() override;
    void startWebsiteReachabilityChecking();
    void stopWebsiteReachabilityChecks();
    void checkWebsiteReachability();

    const std::string& urlString() const { return urlString_; }
    bool isWebsiteReachable() const { return isWebsiteReachable_; }
    bool isProbeInFlight() const { return probeInFlight_; }

    // The probe that checkWebsiteReachability() sends to `url`.
    platform::HttpRequest probeRequest(const std::string& url) const;

    // For tests, which cannot wait two seconds a probe; takes effect with the
    // next (re)start of the probe timer.
    void setReachabilityInterval(std::chrono::milliseconds interval);

private:
    // What the callbacks of path updates and probes hold: they find the
    // monitor through it only while the monitor exists.
    struct Liveness {
        NetworkMonitor* monitor;
    };

    void pathDidUpdate(std::uint64_t generation);
    void websiteReachabilityDidFinish(std::uint64_t generation,
                                      const platform::HttpResponse& response);

    platform::Services services_;
    std::unique_ptr<platform::NetworkPathMonitor> monitor_;
    std::string urlString_;
    std::weak_ptr<NetworkMonitorDelegate> networkMonitorDelegate_;
    bool isWebsiteReachable_ = false;
    std::unique_ptr<platform::RepeatingTimer> reachabilityTimer_;

    // A probe that has not ended yet, whichever start or stop sent it: a
    // tick that finds one skips its own, so a server that answers slowly
    // holds one probe, not one more every tick.
    bool probeInFlight_ = false;

    std::chrono::milliseconds reachabilityInterval_ = kReachabilityInterval;
    // Bumped by every start and stop: path updates and probe outcomes from
    // before the latest one are dropped, so a late failure of a probe sent
    // before the page loaded cannot replace the loaded page.
    std::uint64_t generation_ = 0;
    std::shared_ptr<Liveness> liveness_;
};
