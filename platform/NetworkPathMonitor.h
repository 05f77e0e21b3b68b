#pragma once

#include <functional>
#include <memory>

namespace platform {

// Tells when the computer's network path changes (an interface comes or goes,
// a route or the connectivity changes). It says nothing about whether a given
// server answers; callers probe for that.
class NetworkPathMonitor {
public:
    virtual ~NetworkPathMonitor() = default;

    // Starts delivering updates: one right after the start, then one per
    // change. `onPathUpdate` may run on any thread; callers post to the main
    // thread themselves. A monitor starts once; after cancel() make a new one.
    virtual void start(std::function<void()> onPathUpdate) = 0;

    // Stops the updates. No update starts after cancel() returns.
    virtual void cancel() = 0;
};

// Makes path monitors; tests hand in one that makes fakes.
class NetworkPathMonitorFactory {
public:
    virtual ~NetworkPathMonitorFactory() = default;

    virtual std::unique_ptr<NetworkPathMonitor> makeNetworkPathMonitor() = 0;
};

// Monitors on GIO's network monitor.
std::unique_ptr<NetworkPathMonitorFactory> makeGioNetworkPathMonitorFactory();

}  // namespace platform
