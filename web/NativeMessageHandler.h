#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ApiHandler.h"
#include "BridgeMessage.h"
#include "LocalPages.h"
#include "NetworkMonitor.h"
#include "Services.h"

// What the bridge needs of the window that shows the page. The bridge sits
// below the window in the layers and cannot know it, so the window's
// controller implements this and registers itself.
class NativeMessageHandlerDelegate {
public:
    virtual ~NativeMessageHandlerDelegate() = default;

    // Runs one line of script in the page the window shows; the bridge wants
    // no result and learns of no error.
    virtual void executeJavaScript(const std::string& script) = 0;
    // Makes the text the window's title.
    virtual void updateWindowTitle(const std::string& title) = 0;
};

// The one object that understands the page's messages: it keeps what the page
// sends in the application's preferences, answers the page's requests with one
// line of script, and starts the join and request flows that end with the
// agent. Every operation runs on the main thread, where the web view delivers
// messages.
class NativeMessageHandler {
public:
    // The process-wide bridge, created on first use on the application's
    // services with no delegate, and never destroyed.
    static NativeMessageHandler& shared();

    // The eighteen names the window registers with the web view, in the
    // order it registers them.
    static const std::array<std::string_view, 18>& registeredMessageNames();

    // The bridge holds its delegate weakly. The window's controller owns the
    // web view that replies run in; a strong reference from this process-wide
    // object would keep the controller, and through it a web view whose
    // widget GTK has already destroyed, alive past the window's end and run
    // replies into it. Held weakly, a reply after the window has gone finds
    // no delegate and is dropped, as it is before a delegate is set.
    // The page's "pellarLoaded" stops `monitor`; a join asks `service`.
    // Both outlive the bridge. What the page sends is kept in the services'
    // preferences and credential store; links and the proxy settings open
    // through their URL opener and proxy pane.
    NativeMessageHandler(
        const platform::Services& services, ReachabilityMonitor& monitor, ApiHandler& service,
        std::weak_ptr<NativeMessageHandlerDelegate> nativeMessageHandlerDelegate = {});
    virtual ~NativeMessageHandler() = default;
    NativeMessageHandler(const NativeMessageHandler&) = delete;
    NativeMessageHandler& operator=(const NativeMessageHandler&) = delete;

    // The delegate while it is alive; empty otherwise.
    std::shared_ptr<NativeMessageHandlerDelegate> nativeMessageHandlerDelegate() const;
    void setNativeMessageHandlerDelegate(std::weak_ptr<NativeMessageHandlerDelegate> delegate);

    // Acts on one message from the page: stores or answers, or starts a
    // flow. Names outside the table are ignored; messages from a page the
    // bridge does not trust are dropped with one log line.
    virtual void handleMessageFromWebView(const BridgeMessage& message);

    // Writes the stored proxy settings into the agent's settings file.
    virtual void setupProxyDetails();

    // The customer's "Try again" after a join that did not reach a running
    // agent: the agent check and pass run again with the session the store
    // still holds, the same key, after the installed agent's version has
    // been read afresh. Nothing happens before a join.
    void repeatJoin();

    // The window calls this with every join-page address it loads itself;
    // messages from https pages on that host and port are then trusted. Only
    // https addresses with a host count.
    void trustJoinPageAddress(const std::string& address);
    // The folder holding the application's own local pages; by default the
    // running bundle's Resources folder.
    void setLocalPagesFolder(std::filesystem::path folder);
    // The local pages whose messages are trusted, which are also the ones
    // the window shows.
    const LocalPages& localPages() const { return localPages_; }
    // Whether a message from a page at this address may act on the bridge.
    bool isTrustedSender(const std::string& senderUrl) const;

private:
    void reply(const std::string& script) const;
    void updateWindowTitle(const std::string& title) const;

    void getRRSessionDigest();
    void getCustomerDetails();
    void sendRRSessionDigestToNative(const std::string& digest);
    void sendCustomerDetailsToNative(const std::string& json);
    void sendRRSessionKeyToNative(const std::string& sessionKey);
    void sendJoinDetailsToNative(const std::string& json);
    void sendJoinReportAbuseLinkToNative(const std::string& address);
    void pellarLoaded();
    void sendPellarTitleToNative(const nlohmann::json& body);
    void getProxyDetails();
    void sendProxyDetailsToNative(const std::string& json);
    void getActiveSessionKey();
    void openProxy();
    void getSystemOs();
    void consoleHandler(const std::string& text);

    platform::Services services_;
    ReachabilityMonitor& monitor_;
    ApiHandler& service_;
    std::weak_ptr<NativeMessageHandlerDelegate> nativeMessageHandlerDelegate_;
    // Scheme-less origins ("host", port) of the join pages the window loaded.
    std::set<std::pair<std::string, int>> trustedJoinPageOrigins_;
    LocalPages localPages_;
    // The proxy password the page sent when no credential store could keep
    // it: used for this run's settings file, in memory only, never in the
    // preferences.
    std::optional<std::string> proxyPasswordOfThisRun_;
};
