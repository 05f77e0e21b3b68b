#include "NetworkPathMonitor.h"

#include <gio/gio.h>

#include <mutex>
#include <utility>

#include "GLibHolders.h"
#include "NoDestructor.h"

namespace platform {

namespace {

// GIO's monitor of the system's routes and connectivity (netlink, or the
// desktop's network service where one runs).
class GioNetworkPathMonitor final : public NetworkPathMonitor {
public:
    ~GioNetworkPathMonitor() override { cancel(); }

    void start(std::function<void()> onPathUpdate) override {
        if (started_) {
            return;
        }
        started_ = true;
        state_->onPathUpdate = std::move(onPathUpdate);
        monitor_.reset(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default())));
        // GIO emits the signal in the main context that made its default
        // monitor, which need not be this thread's; the state's lock makes
        // cancel() wait for an update that is running elsewhere.
        auto handlerReference = std::make_unique<std::shared_ptr<State>>(state_);
        handler_ = g_signal_connect_data(
            monitor_.get(), "network-changed", G_CALLBACK(&State::networkChanged),
            handlerReference.release(), &State::release, GConnectFlags{});
        state_->deliver();
    }

    void cancel() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
        }
        if (handler_ != 0) {
            g_signal_handler_disconnect(monitor_.get(), handler_);
            handler_ = 0;
        }
    }

private:
    struct State {
        // Recursive, so an update may cancel its own monitor.
        std::recursive_mutex mutex;
        bool cancelled = false;
        std::function<void()> onPathUpdate;

        void deliver() {
            std::lock_guard lock(mutex);
            if (!cancelled && onPathUpdate) {
                onPathUpdate();
            }
        }

        static void networkChanged(GNetworkMonitor*, gboolean, gpointer data) {
            (*static_cast<std::shared_ptr<State>*>(data))->deliver();
        }

        static void release(gpointer data, GClosure*) {
            std::unique_ptr<std::shared_ptr<State>> owner(
                static_cast<std::shared_ptr<State>*>(data));
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    GObjectHolder<GNetworkMonitor> monitor_;
    gulong handler_ = 0;
    // A cancelled monitor stays cancelled: a restart needs a new monitor.
    bool started_ = false;
};

class GioNetworkPathMonitorFactory final : public NetworkPathMonitorFactory {
public:
    std::unique_ptr<NetworkPathMonitor> makeNetworkPathMonitor() override {
        return std::make_unique<GioNetworkPathMonitor>();
    }
};

}  // namespace

std::unique_ptr<NetworkPathMonitorFactory> makeGioNetworkPathMonitorFactory() {
    return std::make_unique<GioNetworkPathMonitorFactory>();
}

}  // namespace platform
