#pragma once

#include <memory>
#include <string>

// What the window hears from the monitor, always on the main thread.
class NetworkMonitorDelegate {
public:
    virtual ~NetworkMonitorDelegate() = default;

    // The web server answered with status 200 after a failed probe or after
    // the start.
    virtual void didRestoreConnection() = 0;
    // A probe failed.
    virtual void didFailedToConnect() = 0;
};

// Watches the network path and probes the join page's web server every two
// seconds. Every field is used on the main thread only.
class NetworkMonitor {
public:
    static NetworkMonitor& shared();

    // Held weakly, as the bridge holds its delegate: the window owns its
    // controller, and a report after the window has gone is dropped.
    void setNetworkMonitorDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate);
    std::shared_ptr<NetworkMonitorDelegate> networkMonitorDelegate() const;

    // Probes `url` from now on and (re)starts the path monitor, also after a
    // stop.
    void startMonitoringReachability(const std::string& url);
    void stopNetworkMonitoring();
    void startWebsiteReachabilityChecking();
    void stopWebsiteReachabilityChecks();
    void checkWebsiteReachability();
};
