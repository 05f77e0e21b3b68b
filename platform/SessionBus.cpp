#include "SessionBus.h"

#include <gio/gio.h>

#include <string>

#include "GLibHolders.h"
#include "Log.h"

namespace platform {

bool postSessionStatus(int status) {
    GError* rawError = nullptr;
    // The bus connection is GLib's shared one: this adds a reference.
    GObjectHolder<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
    GErrorHolder error(rawError);
    if (!bus) {
        RUVO_LOG("%s : No session bus for %s : %@", kSessionStatusSignal,
                 error ? std::string(error->message) : std::string("unknown error"));
        return false;
    }

    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&entries, "{sv}", "status", g_variant_new_int32(status));
    rawError = nullptr;
    const bool emitted = g_dbus_connection_emit_signal(
        bus.get(), nullptr, kSessionStatusObjectPath, kSessionStatusInterface, kSessionStatusSignal,
        g_variant_new("(a{sv})", &entries), &rawError);
    error.reset(rawError);
    // The message only sits in the connection's queue until flushed; the
    // process may end right after a failed join.
    if (emitted) {
        rawError = nullptr;
        g_dbus_connection_flush_sync(bus.get(), nullptr, &rawError);
        error.reset(rawError);
    }
    if (!emitted || error) {
        RUVO_LOG("%s : Could not send %s : %@", kSessionStatusSignal,
                 error ? std::string(error->message) : std::string("unknown error"));
        return false;
    }
    return true;
}

namespace {

class DesktopSessionBus final : public SessionBus {
public:
    bool postSessionStatus(int status) override { return platform::postSessionStatus(status); }
};

}  // namespace

std::unique_ptr<SessionBus> makeDesktopSessionBus() {
    return std::make_unique<DesktopSessionBus>();
}

}  // namespace platform
