// The network monitor with the real HTTP client and the system's path
// monitor, probing the stand-in service under the service's real host names.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "MainContext.h"
#include "NetworkMonitor.h"
#include "NetworkPathMonitor.h"
#include "Process.h"
#include "ProxyEnvironment.h"
#include "Services.h"
#include "StandinService.h"

namespace {

using namespace std::chrono_literals;

const std::string kService = "https://pellar.ruvotessro.com";

// Keeps the reports in the order they arrive, so a test can ask for the first one. The details of
// a failed connection are dropped.
class RecordingDelegate final : public NetworkMonitorDelegate {
public:
    void didRestoreConnection() override { events.emplace_back("restored"); }
    void didFailedToConnect(const FailedConnection&) override { events.emplace_back("failed"); }
    std::vector<std::string> events;
};

class NetworkMonitorWorldTest : public testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        clearProxyEnvironment();
        standin_.emplace(StandinService::fromEnvironment());
        standin_->reset();
    }
    void TearDown() override { platform::applicationServices().http.waitForPendingRequests(); }

    // What the delegate of a new monitor hears first when it probes `url`.
    std::optional<std::string> firstReport(const std::string& url) {
        const auto delegate = std::make_shared<RecordingDelegate>();
        NetworkMonitor monitor(platform::applicationServices());
        monitor.setNetworkMonitorDelegate(delegate);
        monitor.setReachabilityInterval(300ms);
        monitor.startMonitoringReachability(url);
        // The wait's own result is ignored because a timeout shows as an empty event list. That
        // becomes nullopt, which equals neither "restored" nor "failed", so a silent monitor fails
        // both kinds of expectation.
        platform::runMainContextUntil([&] { return !delegate->events.empty(); }, 15s);
        monitor.stopNetworkMonitoring();
        if (delegate->events.empty()) {
            return std::nullopt;
        }
        return delegate->events.front();
    }

    const StandinService& standin() const { return *standin_; }

private:
    // Filled in SetUp only after the world check has passed. standin() dereferences it unchecked,
    // so it may be called only from then on.
    std::optional<StandinService> standin_;
};

TEST_F(NetworkMonitorWorldTest, onlyAFinalStatus200FromATrustedServerCountsAsReachable) {
    standin().script({.path = "/world/probe/ok", .body = "up"});
    // The redirect leads to the 200 above, so the monitor must follow it and judge the last
    // answer: 302, then 200, gives "restored".
    standin().script({.path = "/world/probe/moved",
                      .status = 302,
                      .headers = {{"Location", kService + "/world/probe/ok"}}});
    // A success code other than 200 still has to be reported as a failure.
    standin().script({.path = "/world/probe/empty", .status = 204});
    standin().script({.path = "/world/probe/untrusted", .body = "must not arrive"});
    const struct {
        std::string url;
        const char* report;
    } cases[] = {
        {kService + "/world/probe/ok", "restored"},
        {kService + "/world/probe/moved", "restored"},
        {kService + "/world/probe/empty", "failed"},
        {"https://" + TestWorld::untrustedHost() + "/world/probe/untrusted", "failed"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(firstReport(row.url), row.report);
    }
    // A "failed" report alone could also follow a request that was sent and answered. The empty
    // request list shows that nothing was sent to that host.
    EXPECT_TRUE(standin().requestsTo("/world/probe/untrusted").empty());
}

TEST_F(NetworkMonitorWorldTest, theProbeIsAGetWithTheBrowserUserAgent) {
    standin().script({.path = "/world/probe/ok", .body = "up"});
    ASSERT_EQ(firstReport(kService + "/world/probe/ok"), "restored");
    const auto received = standin().waitForRequest("/world/probe/ok", 2s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->method, "GET");
    EXPECT_EQ(received->header("User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
              "Gecko) Chrome/91.0.4472.124 Safari/537.36");
}

// The world's own veth interface takes an extra address: a real route change.
TEST_F(NetworkMonitorWorldTest, theSystemPathMonitorReportsARouteChangeUntilCancelled) {
    std::atomic<int> updates{0};
    auto path = platform::applicationServices().pathMonitors.makeNetworkPathMonitor();
    path->start([&] { ++updates; });
    // The first update comes without any route change and serves as the baseline.
    ASSERT_TRUE(platform::runMainContextUntil([&] { return updates >= 1; }, 2s));

    const auto changeRoute = [](const char* verb) {
        const auto result = platform::runProcess(
            {"/bin/ip", "address", verb, "198.51.100.7/24", "dev", "ruvo-world0"},
            platform::OutputHandling::CaptureWithErrors);
        // An assertion inside a lambda leaves only the lambda, so the test carries on after a
        // failed command.
        ASSERT_EQ(result.terminationStatus, 0) << result.standardOutput << result.error;
    };
    const int beforeChange = updates;
    changeRoute("add");
    // One change may bring several updates, hence "more than before" and not an exact count. A
    // failure here does not end the test, so the address is still removed below.
    EXPECT_TRUE(platform::runMainContextUntil([&] { return updates > beforeChange; }, 5s));

    path->cancel();
    // The condition is never true, so this runs for the full 200 ms and lets updates already under
    // way arrive before the count is taken.
    platform::runMainContextUntil([] { return false; }, 200ms);
    const int atCancel = updates;
    // Removing the address is the second route change, which the cancelled monitor must not
    // report, and it also restores the interface.
    changeRoute("del");
    platform::runMainContextUntil([] { return false; }, 500ms);
    EXPECT_EQ(updates, atCancel);
}

}  // namespace
