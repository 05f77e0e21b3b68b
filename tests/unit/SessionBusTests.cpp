// The session-status signal, observed by another connection on a real
// session bus (the test runs under dbus-run-session).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "FreshProcess.h"
#include "LogCapture.h"
#include "MainContext.h"
#include "SessionBus.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;

// Lets a unique_ptr release a GLib object by giving up its reference.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// What the listener saw: the count covers every signal, the other fields the latest one. The
// status stays empty unless an int32 entry was found.
struct Received {
    std::string sender;
    std::string signature;
    std::optional<int> status;
    int count = 0;
};

// A connection of its own, as a listening process would have.
std::unique_ptr<GDBusConnection, GObjectUnref> listenerConnection() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) {
        // No address means no bus to test against. A failed connection gives null as well, so the
        // caller has one case to check.
        return nullptr;
    }
    return std::unique_ptr<GDBusConnection, GObjectUnref>(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// GLib calls this from the main context with the Received given at subscription, which has to
// outlive the subscription.
void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
              GVariant* parameters, gpointer data) {
    auto& received = *static_cast<Received*>(data);
    ++received.count;
    received.sender = sender != nullptr ? sender : "";
    received.signature = g_variant_get_type_string(parameters);
    // The type is checked first because taking child 0 of a value that is not a container is an
    // error in GLib.
    if (received.signature == "(a{sv})") {
        // The child comes with a reference of its own, released below.
        GVariant* entries = g_variant_get_child_value(parameters, 0);
        gint32 status = 0;
        // The lookup fails if the entry is missing or is not an int32, so a status sent with
        // another type leaves the field empty.
        if (g_variant_lookup(entries, "status", "i", &status)) {
            received.status = status;
        }
        g_variant_unref(entries);
    }
}

TEST(SessionBus, emitsTheStatusAsAnInt32EntryOfADictionary) {
    auto listener = listenerConnection();
    if (!listener) {
        GTEST_SKIP() << "no session bus: run under dbus-run-session";
    }
    Received received;
    // The null sender accepts signals from any connection, as the posting side's bus name is not
    // known beforehand.
    const guint subscription = g_dbus_connection_signal_subscribe(
        listener.get(), nullptr, platform::kSessionStatusInterface, platform::kSessionStatusSignal,
        platform::kSessionStatusObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &received,
        nullptr);
    // The match rule must reach the bus before the signal is sent.
    g_dbus_connection_flush_sync(listener.get(), nullptr, nullptr);
    // Flushing only sends the match rule. The bus handles one connection's messages in order, so a
    // reply to this later call shows that the rule has been dealt with. The reply itself is of no
    // interest.
    GVariant* ping = g_dbus_connection_call_sync(
        listener.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (ping != nullptr) {
        g_variant_unref(ping);
    }

    EXPECT_TRUE(platform::postSessionStatus(0));
    // The callback runs only while the main context is being iterated; simply sleeping would never
    // deliver the signal. The wait ends at the first signal or after five seconds.
    EXPECT_TRUE(platform::runMainContextUntil([&] { return received.count > 0; }, 5s));
    // The callback writes to a local variable, so the subscription must not outlive this test.
    g_dbus_connection_signal_unsubscribe(listener.get(), subscription);

    EXPECT_EQ(received.count, 1);
    EXPECT_EQ(received.signature, "(a{sv})");
    EXPECT_EQ(received.status, 0);
    EXPECT_FALSE(received.sender.empty());
}

TEST(SessionBus, saysSoInOneLineWithoutABus) {
    // The environment belongs to the whole process, so removing the bus address here would affect
    // other tests if it were not done in a process of its own.
    runInFreshProcess([] {
        TempFolder runtime;
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        // Without an address, GLib looks for a socket named bus in the runtime folder and may
        // start a bus through the X display. An empty folder and no DISPLAY close both ways.
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        LogCapture log;
        EXPECT_FALSE(platform::postSessionStatus(0));
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u) << log.text();
        EXPECT_NE(messages.front().find("No session bus for SendSessionStatusToTessroPellar"),
                  std::string::npos)
            << messages.front();
    });
}

}  // namespace
