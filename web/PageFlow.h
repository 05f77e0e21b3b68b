#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ConnectionFailure.h"
#include "JoinPageAddress.h"
#include "LocalPages.h"
#include "MainContext.h"
#include "NavigationPolicy.h"
#include "NetworkMonitor.h"

class NativeMessageHandler;

namespace platform {
class Preferences;
class ProxySettingsPane;
class UrlOpener;
}  // namespace platform

// What the page flow asks of the window's web view. The window implements
// it with its toolkit; tests implement it with a recording fake.
class PageView {
public:
    virtual ~PageView() = default;

    // Starts the join page's request for the address.
    virtual void loadJoinPage(const std::string& address) = 0;
    // Loads one of the application's own pages, with read access to its
    // folder.
    virtual void loadLocalPage(const std::filesystem::path& file) = 0;
    // Stops the load in progress; the engine reports that as a cancellation,
    // not a failure.
    virtual void stopLoading() = 0;
    // Makes the text the window's title; false when the view is in no
    // window, which then has no title.
    virtual bool setTitle(const std::string& title) = 0;
    // Runs one line of script in the page the view shows; the result and
    // any error are not wanted.
    virtual void runScript(const std::string& script) = 0;
};

// A page load that failed, as the web view reported it.
using LoadFailure = FailedConnection;

// What a restored connection sets off besides the join page: by default the
// agent's version reading and the update check of the process-wide objects.
struct ReconnectionChecks {
    std::function<void()> ruvoAppVersionCheck;
    std::function<void(std::function<void(bool)>)> checkPellarUpdateWithCompletion;

    static ReconnectionChecks standard();
};

// Which page the window shows and when it tries again: the join page, the
// misconfiguration page or the no-internet page, the join page's time-out,
// the reaction to failed loads and to the monitor's reports, the navigation
// decisions and the title at start-up. It knows no toolkit: the window
// forwards its web view's signals here, and the flow answers through the
// PageView. Used on the main thread only.
class PageFlow {
public:
    // The join page request's time-out; the engine has none of its own.
    static constexpr std::chrono::milliseconds kJoinPageTimeout{10'000};

    struct Ports {
        PageView& view;
        ReachabilityMonitor& monitor;
        // Times the join page's request.
        platform::Timer& joinPageTimer;
        // Trusts the join pages loaded here, and knows the local pages.
        NativeMessageHandler& bridge;
        platform::UrlOpener& urlOpener;
        ReconnectionChecks checks;
        // Whether the no-internet page offers the desktop's proxy settings.
        const platform::ProxySettingsPane& proxySettingsPane;
        // Keeps the window title.
        platform::Preferences& preferences;
        // The time a failure is given in its technical details.
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
    };

    explicit PageFlow(Ports ports);
    PageFlow(const PageFlow&) = delete;
    PageFlow& operator=(const PageFlow&) = delete;

    // The window's content has loaded: restores the window title, then shows
    // the join page and starts the monitor, whose reports go to
    // `monitorDelegate`, or shows the misconfiguration page.
    void viewDidLoad(std::weak_ptr<NetworkMonitorDelegate> monitorDelegate);

    void loadJoinPageURl();
    void loadMisconfigurationPage();
    void loadStaticNoInternetPage();

    // The main frame's new page has begun to arrive.
    void didCommitNavigation();
    // The main frame's load has ended; `address` names the page it shows
    // now, which is the previous one when the load did not commit.
    void didFinishNavigation(const std::string& address);
    // A load failed before its page arrived.
    void didFailProvisionalNavigation(const LoadFailure& failure);
    // A load failed after its page had begun to arrive.
    void didFail(const LoadFailure& failure);
    // The web process that showed the page has gone.
    void webProcessDidTerminate(bool exceededMemoryLimit);
    // The server's certificate was refused; `errors` says why.
    void serverTrustEvaluationFailed(const std::string& errors);

    void didRestoreConnection();
    void didFailedToConnect(const FailedConnection& failure);

    // True when the navigation may go ahead; a deep link goes to the
    // desktop instead.
    bool decidePolicyFor(const NavigationPolicy::NavigationAction& action);
    // True when a page's request for a new window is to load in this view
    // instead, which is then not decided a second time.
    bool decideNewWindowFor(const NavigationPolicy::NavigationAction& action);

private:
    // The configuration the join page is built from: the one the window
    // started with. A join may point the session store at another web
    // server for the agent (a join without a data centre restores the
    // launch one, which an organisation's own domain had replaced); the
    // window's own loads and decisions stay with the page it was set up to
    // show.
    JoinPage::Deployment deployment() const;

    void loadJoinPageRequest(const std::string& address);
    void loadLocalPage(LocalPage page);
    void joinPageDidTimeOut();
    void handleWebViewError(const LoadFailure& failure);
    void handleDeepLink(const std::string& address);
    void restoreWindowTitle();
    void noteFailure(const FailedConnection& failure);
    void tellNoInternetPageWhy();

    Ports ports_;
    // Taken at the first viewDidLoad().
    std::optional<JoinPage::Deployment> deployment_;
    // The local page the flow last asked the view for, until it next asks
    // for the join page.
    std::optional<LocalPage> shownLocalPage_;
    // The no-internet page asked for last has finished loading, so its
    // script can be told why.
    bool noInternetPageLoaded_ = false;
    // The last attempt to reach the server that failed, and when.
    std::optional<FailedConnection> lastFailure_;
    std::chrono::system_clock::time_point lastFailureTime_;
    // A new-window request that was decided as the navigation it is and
    // that now loads in this view, where it reaches the decision again as
    // one the application started.
    std::optional<std::string> decidedNewWindowAddress_;
};
