#include "PageFlow.h"

#include <ctime>
#include <string_view>
#include <utility>

#include "ApiHandler.h"
#include "Format.h"
#include "JavaScriptString.h"
#include "Log.h"
#include "NativeMessageHandler.h"
#include "ProxySettingsPane.h"
#include "RuvoAppUpgrader.h"
#include "UrlOpener.h"
#include "WindowTitle.h"

namespace {

void printLine(std::string_view routine, std::string_view text) {
    platform::Log::printLine(std::string(routine) + " : " + std::string(text));
}

// A deep link may carry a session key in its query or fragment, so only the
// part before them is written out.
std::string deepLinkForLog(const std::string& address) {
    const auto end = address.find_first_of("?#");
    if (end == std::string::npos) {
        return address;
    }
    return address.substr(0, end) + address[end] + std::string(platform::kRedactionMask);
}

// The engine's or the client's words go into the technical details on one
// line, and not without end.
constexpr std::size_t kFailureDescriptionLimit = 512;

// In UTC, which an IT department can set beside its own logs.
std::string utcTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return "(unknown time)";
    }
    return text;
}

}  // namespace

ReconnectionChecks ReconnectionChecks::standard() {
    return {
        [] { RuvoAppUpgrader::getInstance().ruvoAppVersionCheck(); },
        [](std::function<void(bool)> completion) {
            ApiHandler::getInstance().checkPellarUpdateWithCompletion(std::move(completion));
        },
    };
}

PageFlow::PageFlow(Ports ports) : ports_(std::move(ports)) {}

JoinPage::Deployment PageFlow::deployment() const {
    return deployment_ ? *deployment_ : JoinPage::Deployment::current();
}

void PageFlow::viewDidLoad(std::weak_ptr<NetworkMonitorDelegate> monitorDelegate) {
    if (!deployment_) {
        deployment_ = JoinPage::Deployment::current();
    }
    restoreWindowTitle();
    if (JoinPage::isWebServerConfigured(deployment())) {
        ports_.monitor.setNetworkMonitorDelegate(std::move(monitorDelegate));
        loadJoinPageURl();
        ports_.monitor.startMonitoringReachability(JoinPage::address(deployment()));
    } else {
        printLine("viewDidLoad()",
                  "################ Critical ################\n webServerName is "
                  "null or empty — Application is not configured correctly.");
        loadMisconfigurationPage();
    }
}

// A stored text is shown as it is. Without one the default is shown and the
// shown title stored; a view in no window shows none, so the key goes.
void PageFlow::restoreWindowTitle() {
    if (const auto stored = WindowTitle::stored(ports_.preferences)) {
        ports_.view.setTitle(*stored);
        return;
    }
    const std::string title(WindowTitle::kDefault);
    WindowTitle::store(ports_.preferences,
                       ports_.view.setTitle(title) ? std::optional(title) : std::nullopt);
}

void PageFlow::loadJoinPageURl() {
    const auto configuration = deployment();
    if (!JoinPage::isWebServerConfigured(configuration)) {
        printLine("loadJoinPageURl()",
                  "webServerName is null or empty — showing misconfiguration page.");
        loadMisconfigurationPage();
        return;
    }
    const std::string address = JoinPage::address(configuration);
    if (!JoinPage::isParsableAddress(address)) {
        loadMisconfigurationPage();
        return;
    }
    loadJoinPageRequest(address);
}

void PageFlow::loadMisconfigurationPage() {
    loadLocalPage(LocalPage::Misconfiguration);
}

void PageFlow::loadStaticNoInternetPage() {
    loadLocalPage(LocalPage::NoInternet);
}

void PageFlow::loadJoinPageRequest(const std::string& address) {
    shownLocalPage_.reset();
    noInternetPageLoaded_ = false;
    ports_.bridge.trustJoinPageAddress(address);
    ports_.view.loadJoinPage(address);
    ports_.joinPageTimer.start(kJoinPageTimeout, [this] { joinPageDidTimeOut(); });
}

// A page the application does not ship is not shown: the window keeps what
// it showed, and a pending join page keeps its time-out.
void PageFlow::loadLocalPage(LocalPage page) {
    const auto file = ports_.bridge.localPages().file(page);
    if (!file) {
        return;
    }
    ports_.joinPageTimer.cancel();
    shownLocalPage_ = page;
    noInternetPageLoaded_ = false;
    ports_.view.loadLocalPage(*file);
}

void PageFlow::didCommitNavigation() {
    ports_.joinPageTimer.cancel();
}

// A load that did not commit names the page from before, which may be an
// earlier copy of the no-internet page; its script can be told as well.
// Only an application's own file is ever told, never a page from a server.
void PageFlow::didFinishNavigation(const std::string& address) {
    if (shownLocalPage_ == LocalPage::NoInternet && address.starts_with("file:") &&
        address.find(LocalPages::fileName(LocalPage::NoInternet)) != std::string::npos) {
        noInternetPageLoaded_ = true;
        tellNoInternetPageWhy();
    }
}

void PageFlow::didFailProvisionalNavigation(const LoadFailure& failure) {
    ports_.joinPageTimer.cancel();
    handleWebViewError(failure);
}

void PageFlow::didFail(const LoadFailure& failure) {
    ports_.joinPageTimer.cancel();
    printLine("webView(_:didFail:withError:)",
              "Page failed to load with error: " + failure.description);
    handleWebViewError(failure);
}

// Without its web process the view stays blank for good. The process is gone
// whatever the reason (a crash, the memory limit), so the page is lost like a
// failed load and recovers the same way: a retry, the no-internet page and
// the monitor, which brings the join page back. A page that kills its process
// each time therefore comes back at the monitor's pace, not in a tight loop.
void PageFlow::webProcessDidTerminate(bool exceededMemoryLimit) {
    const std::string description = exceededMemoryLimit
                                        ? "The web content process exceeded its memory limit."
                                        : "The web content process ended.";
    printLine("webProcessTerminated(_:)", description);
    handleWebViewError({ConnectionFailure::Other, description});
}

// An untrusted certificate is never accepted; the load then fails, and that
// failure is handled like any other.
void PageFlow::serverTrustEvaluationFailed(const std::string& errors) {
    printLine("webView(_:didReceive:completionHandler:)",
              "Server trust evaluation failed: " + errors);
}

// A join page request that has not begun to arrive by now is stopped and
// handled as a failed load. The stop itself is reported as a cancellation,
// which is not handled again.
void PageFlow::joinPageDidTimeOut() {
    ports_.view.stopLoading();
    handleWebViewError({ConnectionFailure::RefusedOrTimedOut, "The request timed out."});
}

// Every failure is treated alike, whatever it was: the retry that the
// no-internet page supersedes at once, then the monitor, which brings the
// join page back when the server answers.
void PageFlow::handleWebViewError(const LoadFailure& failure) {
    noteFailure(failure);
    const auto configuration = deployment();
    if (!JoinPage::isWebServerConfigured(configuration)) {
        printLine("handleWebViewError(_:)",
                  "webServerName is null or empty — showing "
                  "misconfiguration page instead of retrying.");
        loadMisconfigurationPage();
        return;
    }
    const std::string address = JoinPage::address(configuration);
    if (configuration.pellarToken) {
        if (!JoinPage::isParsableAddress(address)) {
            printLine("handleWebViewError(_:)", "Invalid URL Given For Running Network Monitor: " +
                                                    JoinPage::redactedAddress(configuration));
            loadMisconfigurationPage();
            return;
        }
        loadJoinPageRequest(address);
    }
    loadStaticNoInternetPage();
    ports_.monitor.startMonitoringReachability(address);
    platform::Log::printLine("URL NetTest : " + JoinPage::redactedAddress(configuration));
}

void PageFlow::didRestoreConnection() {
    if (!JoinPage::isWebServerConfigured(deployment())) {
        loadMisconfigurationPage();
        return;
    }
    ports_.checks.ruvoAppVersionCheck();
    ports_.checks.checkPellarUpdateWithCompletion([](bool answered) {
        if (answered) {
            printLine("didRestoreConnection()", "Updateing webview since the network is restored.");
        }
    });
    loadJoinPageURl();
}

// A local page that is already there stays: loading it again would take the
// keyboard focus from it and start a screen reader over, every two seconds
// for as long as the server stays away.
void PageFlow::didFailedToConnect(const FailedConnection& failure) {
    noteFailure(failure);
    const LocalPage page = JoinPage::isWebServerConfigured(deployment())
                               ? LocalPage::NoInternet
                               : LocalPage::Misconfiguration;
    if (shownLocalPage_ != page) {
        loadLocalPage(page);
    } else if (page == LocalPage::NoInternet) {
        tellNoInternetPageWhy();
    }
}

void PageFlow::noteFailure(const FailedConnection& failure) {
    lastFailure_ = failure;
    lastFailureTime_ = ports_.now();
}

// The page words the reason for the customer; the technical line is for the
// IT department, and like every line the application writes it names the
// address with the token masked.
void PageFlow::tellNoInternetPageWhy() {
    if (!noInternetPageLoaded_ || !lastFailure_) {
        return;
    }
    const auto configuration = deployment();
    const std::string_view reason = connectionFailureName(lastFailure_->reason);
    const std::string error = platform::quotedForLog(
        platform::redactedWithin(lastFailure_->description, configuration.pellarToken),
        kFailureDescriptionLimit);
    const std::string details = utcTimeText(lastFailureTime_) + ", " +
                                JoinPage::redactedAddress(configuration) + ", " +
                                std::string(reason) + ": " + error;
    const auto failedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastFailureTime_.time_since_epoch())
            .count();
    const std::string problem =
        "{\"reason\":" + javaScriptStringLiteral(reason) +
        ",\"details\":" + javaScriptStringLiteral(details) +
        ",\"failedAt\":" + std::to_string(failedAt) +
        ",\"proxySettings\":" + (ports_.proxySettingsPane.isAvailable() ? "true" : "false") + "}";
    ports_.view.runScript(javaScriptCall("window.receiveConnectionProblem", problem));
}

bool PageFlow::decidePolicyFor(const NavigationPolicy::NavigationAction& action) {
    const auto decided = std::exchange(decidedNewWindowAddress_, std::nullopt);
    if (action.navigationType == NavigationPolicy::NavigationType::Other && action.url &&
        action.url == decided) {
        return true;
    }
    const auto configuration = deployment();
    switch (NavigationPolicy::decide(action, JoinPage::isWebServerConfigured(configuration),
                                     configuration.webServerName)) {
        case NavigationPolicy::Decision::Allow:
            return true;
        case NavigationPolicy::Decision::OpenOnDesktopAndCancel:
            handleDeepLink(*action.url);
            return false;
        case NavigationPolicy::Decision::Cancel:
            break;
    }
    return false;
}

bool PageFlow::decideNewWindowFor(const NavigationPolicy::NavigationAction& action) {
    if (!action.url || !decidePolicyFor(action)) {
        return false;
    }
    decidedNewWindowAddress_ = action.url;
    return true;
}

// The desktop's answer is not read: a deep link that no application takes
// leaves the navigation cancelled, and nothing more happens.
void PageFlow::handleDeepLink(const std::string& address) {
    printLine("handleDeepLink(_:)", "Handling deep link: " + deepLinkForLog(address));
    static_cast<void>(ports_.urlOpener.openUrl(address));
}
