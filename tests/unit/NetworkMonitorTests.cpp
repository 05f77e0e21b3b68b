/*
 * Drives a NetworkMonitor on the real main context with a path monitor and an HTTP client that the
 * test controls. A start obtains a path monitor, whose update sets the probe timer going; a tick
 * sends a probe, which HeldHttpClient keeps until the test answers it from another thread, and the
 * outcome reaches RecordingDelegate through the main context. Tests therefore wait for a probe,
 * answer it by index, drain the main context and then compare the recorded events. Probe indices
 * keep counting for the life of the fixture. The last test uses the system's path monitor instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HttpClient.h"
#include "MainContext.h"
#include "NetworkMonitor.h"
#include "NetworkPathMonitor.h"
#include "TestServices.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::HttpRequest;
using platform::HttpResponse;
using Kind = platform::HttpError::Kind;

const std::string kJoinPage = "https://join.example.test/pellar/join?pellar_token=t";
const std::string kOtherJoinPage = "https://other.example.test/pellar/join?pellar_token=t";

// Path monitors that deliver the start's update and, on request, a change,
// and that the test can look into after the monitor has dropped them.
struct FakePathMonitorState {
    std::mutex mutex;
    // Empty until start(); deliver() calls it unchecked, and an empty std::function throws, so a
    // start has to come first.
    std::function<void()> onPathUpdate;
    // Nothing sets this back, so a cancelled monitor stays silent even if it is started again.
    bool cancelled = false;

    // Copies the callback under the lock and calls it after the unlock, so the callback may itself
    // cancel or start this monitor without blocking on a mutex its own thread holds.
    void deliver() {
        std::function<void()> update;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
            update = onPathUpdate;
        }
        update();
    }
};

class FakePathMonitor final : public platform::NetworkPathMonitor {
public:
    explicit FakePathMonitor(std::shared_ptr<FakePathMonitorState> state)
        : state_(std::move(state)) {}
    void start(std::function<void()> onPathUpdate) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->onPathUpdate = std::move(onPathUpdate);
        }
        // Runs outside the block above because deliver() takes the same mutex; the update arrives
        // on the calling thread before start() returns.
        state_->deliver();
    }
    void cancel() override {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }

private:
    std::shared_ptr<FakePathMonitorState> state_;
};

class FakePathMonitorFactory final : public platform::NetworkPathMonitorFactory {
public:
    std::unique_ptr<platform::NetworkPathMonitor> makeNetworkPathMonitor() override {
        made.push_back(std::make_shared<FakePathMonitorState>());
        return std::make_unique<FakePathMonitor>(made.back());
    }
    // Shares each state with its monitor, which keeps cancelled readable after the monitor is
    // destroyed. The newest is at the back.
    std::vector<std::shared_ptr<FakePathMonitorState>> made;
};

// Keeps every probe in flight until the test answers it, then completes it
// on a thread of its own, as the real client does.
class HeldHttpClient final : public platform::HttpClient {
public:
    HttpResponse send(const HttpRequest&) override { return {}; }
    // Pushes request and completion under one lock, so both vectors keep the same index for a
    // probe.
    void sendAsync(HttpRequest request, std::function<void(HttpResponse)> completion) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        completions_.push_back(std::move(completion));
    }
    void download(HttpRequest, std::function<void(platform::DownloadResult)>) override {}
    void waitForPendingRequests() override {}

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    HttpRequest request(std::size_t index) {
        std::lock_guard lock(mutex_);
        return requests_.at(index);
    }
    // Takes the completion out and leaves null behind, which marks the probe as answered; each
    // index can be answered once. The lock is gone before the completion runs, so that may send
    // the next probe at once.
    void answer(std::size_t index, HttpResponse response) {
        std::function<void(HttpResponse)> completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::exchange(completions_.at(index), nullptr);
        }
        // Joining keeps the captured references valid for the thread's whole life and means that
        // the completion has returned when answer() does.
        std::thread([&] { completion(std::move(response)); }).join();
    }
    // Answers every probe still held.
    void answerOutstanding(const HttpResponse& response) {
        // The count is read anew each round, so a probe sent by a completion is answered too. The
        // lock covers just the null check because answer() locks the same mutex.
        for (std::size_t i = 0; i < count(); ++i) {
            bool held = false;
            {
                std::lock_guard lock(mutex_);
                held = completions_.at(i) != nullptr;
            }
            if (held) {
                answer(i, response);
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::vector<std::function<void(HttpResponse)>> completions_;
};

class RecordingDelegate final : public NetworkMonitorDelegate {
public:
    void didRestoreConnection() override { events.emplace_back("restored"); }
    void didFailedToConnect(const FailedConnection& failure) override {
        events.push_back("failed " + std::string(connectionFailureName(failure.reason)));
    }
    std::vector<std::string> events;
};

HttpResponse status(long code) {
    HttpResponse response;
    response.status = code;
    return response;
}

// Status and error are independent, so a 200 whose transfer still ended in an error can be built.
HttpResponse failure(long status, platform::HttpError::Kind kind, std::string text) {
    HttpResponse response;
    response.status = status;
    response.error = platform::HttpError{0, std::move(text), kJoinPage, kind};
    return response;
}

// Runs the main context until everything posted to it so far has run.
void drainMainThread() {
    bool reached = false;
    // Queued behind what was posted before it, so once it has run, the earlier work has run too.
    platform::postToMainThread([&] { reached = true; });
    ASSERT_TRUE(platform::runMainContextUntil([&] { return reached; }, 2s));
}

// The condition stays false, so the full period passes; used to show that nothing happens in that
// time.
void runMainThreadFor(std::chrono::milliseconds period) {
    platform::runMainContextUntil([] { return false; }, period);
}

class NetworkMonitorTest : public testing::Test {
protected:
    static constexpr std::chrono::milliseconds kInterval{20};

    NetworkMonitorTest() {
        auto fakeFactory = std::make_unique<FakePathMonitorFactory>();
        // The raw pointer is taken before ownership moves to own, which keeps the fake alive as
        // long as the fixture.
        paths = fakeFactory.get();
        own.pathMonitors = std::move(fakeFactory);
        auto fakeClient = std::make_unique<HeldHttpClient>();
        http = fakeClient.get();
        own.http = std::move(fakeClient);
        monitor = std::make_unique<NetworkMonitor>(own.services());
        monitor->setNetworkMonitorDelegate(delegate);
        monitor->setReachabilityInterval(kInterval);
    }

    // Waits for at least count probes since the fixture was made, so callers pass totals, not
    // differences.
    void waitForProbes(std::size_t count) {
        ASSERT_TRUE(platform::runMainContextUntil([&] { return http->count() >= count; }, 2s))
            << http->count() << " of " << count << " probes";
    }
    void answer(std::size_t index, HttpResponse response) {
        http->answer(index, std::move(response));
        // The completion ran on another thread; draining lets what it posted to the main context
        // reach the delegate before the test looks.
        drainMainThread();
    }

    // Declared before monitor and so destroyed after it, because the monitor uses these services.
    TestServices own;
    FakePathMonitorFactory* paths = nullptr;
    HeldHttpClient* http = nullptr;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<NetworkMonitor> monitor;
};

TEST_F(NetworkMonitorTest, reportsARestoredConnectionOncePerTransitionAndEveryFailure) {
    const struct {
        const char* behaviour;
        std::vector<HttpResponse> outcomes;
        std::vector<std::string> events;
    } cases[] = {
        {"the first 200 after start is a restored connection", {status(200)}, {"restored"}},
        {"a second 200 in a row says nothing", {status(200), status(200)}, {"restored"}},
        {"every failure is reported",
         {status(503), status(503), status(503)},
         {"failed http-error-status", "failed http-error-status", "failed http-error-status"}},
        {"another 2xx status is a failure, but no error status", {status(204)}, {"failed other"}},
        {"no answer at all is a failure",
         {failure(0, Kind::CouldNotConnect, "Could not connect to server")},
         {"failed refused-or-timed-out"}},
        {"a 200 that ended in an error is a failure",
         {failure(200, Kind::TimedOut, "Operation timed out")},
         {"failed refused-or-timed-out"}},
        {"a proxy in the way is named",
         {failure(0, Kind::Proxy, "CONNECT tunnel failed, response 407")},
         {"failed proxy"}},
        {"a certificate that does not verify is named",
         {failure(0, Kind::Tls, "SSL certificate problem")},
         {"failed untrusted-certificate"}},
        {"a failure between two 200s makes the second one a restoration",
         {status(200), status(500), status(200), status(200)},
         {"restored", "failed http-error-status", "restored"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.behaviour);
        // A new monitor per row has no earlier 200 and no probe in flight, while http keeps its
        // old requests; hence first, the index of this row's first probe.
        monitor = std::make_unique<NetworkMonitor>(own.services());
        monitor->setNetworkMonitorDelegate(delegate);
        monitor->setReachabilityInterval(kInterval);
        delegate->events.clear();
        const std::size_t first = http->count();
        monitor->startMonitoringReachability(kJoinPage);
        for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
            // With first at 5, outcome 0 waits for a total of 6 probes and answers index 5.
            waitForProbes(first + i + 1);
            answer(first + i, row.outcomes[i]);
        }
        EXPECT_EQ(delegate->events, row.events);
        // A second 200 adds no event and changes nothing, so the last event still tells the final
        // state. Rows need at least one event, as back() on an empty vector is undefined.
        EXPECT_EQ(monitor->isWebsiteReachable(), row.events.back() == "restored");
    }
}

TEST_F(NetworkMonitorTest, probesTheAddressOneIntervalAfterStartWithTheProbeRequest) {
    monitor->setReachabilityInterval(150ms);
    const Clock::time_point started = Clock::now();
    monitor->startMonitoringReachability(kJoinPage);
    waitForProbes(1);
    EXPECT_GE(Clock::now() - started, 149ms);
    EXPECT_EQ(monitor->urlString(), kJoinPage);

    const HttpRequest probe = http->request(0);
    EXPECT_EQ(probe.url, kJoinPage);
    EXPECT_EQ(probe.method, "GET");
    EXPECT_FALSE(probe.body);
    EXPECT_EQ(probe.timeout, 10s);
    EXPECT_TRUE(probe.followRedirects);
    const std::string userAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/91.0.4472.124 Safari/537.36";
    // Guards the split literal: a space lost where its two parts meet would give 120.
    EXPECT_EQ(userAgent.size(), 121u);
    EXPECT_EQ(probe.headers,
              (std::vector<std::pair<std::string, std::string>>{{"User-Agent", userAgent}}));
}

TEST_F(NetworkMonitorTest, aPathUpdateRestartsTheProbeRhythm) {
    monitor->setReachabilityInterval(300ms);
    monitor->startMonitoringReachability(kJoinPage);
    waitForProbes(1);
    const Clock::time_point firstProbe = Clock::now();
    // The probe has to end, since one in flight would hold back the next whatever the timer does.
    answer(0, status(503));
    runMainThreadFor(100ms);
    ASSERT_EQ(http->count(), 1u);

    const Clock::time_point updated = Clock::now();
    paths->made.back()->deliver();
    waitForProbes(2);
    EXPECT_GE(Clock::now() - updated, 299ms);
    // 100 ms idle plus a full 300 ms after the update makes 400; a rhythm that ignored the update
    // would send the second probe about 300 ms after the first.
    EXPECT_GE(Clock::now() - firstProbe, 399ms);
}

TEST_F(NetworkMonitorTest, afterAStopNoProbeIsSentAndNoPathUpdateActs) {
    monitor->startMonitoringReachability(kJoinPage);
    waitForProbes(1);
    // An update the path monitor posted just before the stop must not start
    // the timer again.
    paths->made.back()->deliver();
    monitor->stopNetworkMonitoring();
    const std::size_t sent = http->count();

    runMainThreadFor(kInterval * 5);
    EXPECT_EQ(http->count(), sent);
    EXPECT_TRUE(paths->made.back()->cancelled);
    EXPECT_EQ(monitor->urlString(), kJoinPage);
}

TEST_F(NetworkMonitorTest, aNewStartProbesTheNewAddressWithANewPathMonitor) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "after a stop" : "while running");
        monitor->startMonitoringReachability(kJoinPage);
        waitForProbes(http->count() + 1);
        const std::size_t pathMonitors = paths->made.size();
        if (stopFirst) {
            monitor->stopNetworkMonitoring();
        }
        // Ends the old run's probe, which would otherwise hold back those of the new start.
        answer(http->count() - 1, status(503));

        monitor->startMonitoringReachability(kOtherJoinPage);
        ASSERT_EQ(paths->made.size(), pathMonitors + 1);
        EXPECT_TRUE(paths->made[pathMonitors - 1]->cancelled);
        drainMainThread();
        const std::size_t sent = http->count();
        waitForProbes(sent + 1);
        EXPECT_EQ(http->request(sent).url, kOtherJoinPage);
        answer(sent, status(503));
        waitForProbes(sent + 2);
        EXPECT_EQ(http->request(sent + 1).url, kOtherJoinPage);
        monitor->stopNetworkMonitoring();
        // Leaves no probe in flight for the next round.
        answer(sent + 1, status(503));
    }
}

TEST_F(NetworkMonitorTest, eachStartReportsItsFirst200AsARestoredConnection) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "after a stop" : "while running");
        delegate->events.clear();
        monitor->startMonitoringReachability(kJoinPage);
        waitForProbes(http->count() + 1);
        answer(http->count() - 1, status(200));
        if (stopFirst) {
            monitor->stopNetworkMonitoring();
        }
        EXPECT_TRUE(monitor->isWebsiteReachable());

        monitor->startMonitoringReachability(kJoinPage);
        // A probe that the first run sent after its 200 ends now, dropped.
        http->answerOutstanding(status(503));
        drainMainThread();
        waitForProbes(http->count() + 1);
        answer(http->count() - 1, status(200));
        // A 503 that was not dropped would put a failure between the two.
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"restored", "restored"}));
        monitor->stopNetworkMonitoring();
        http->answerOutstanding(status(503));
        drainMainThread();
    }
}

TEST_F(NetworkMonitorTest, anOutcomeOfAProbeFromBeforeTheLatestStartOrStopIsDropped) {
    monitor->startMonitoringReachability(kJoinPage);
    waitForProbes(1);
    monitor->stopNetworkMonitoring();
    answer(0, status(503));
    EXPECT_TRUE(delegate->events.empty());

    monitor->startMonitoringReachability(kJoinPage);
    // The probe answered after the stop had its outcome dropped, yet it no longer counts as in
    // flight, so this one can go out.
    waitForProbes(2);
    monitor->startMonitoringReachability(kOtherJoinPage);
    answer(1, status(200));
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_FALSE(monitor->isWebsiteReachable());

    drainMainThread();
    const std::size_t sent = http->count();
    waitForProbes(sent + 1);
    answer(sent, status(200));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"restored"});
}

TEST_F(NetworkMonitorTest, anOutcomeReachingAGoneMonitorOrDelegateIsDropped) {
    monitor->startMonitoringReachability(kJoinPage);
    waitForProbes(1);

    delegate.reset();
    answer(0, status(503));
    EXPECT_FALSE(monitor->isWebsiteReachable());
    // Probing goes on without a delegate.
    waitForProbes(2);

    auto listener = std::make_shared<RecordingDelegate>();
    // A living delegate, so that the silence below can come only from the monitor being gone.
    monitor->setNetworkMonitorDelegate(listener);
    // Probe 1 is still held by http, which own keeps alive, and completes after the monitor's end.
    monitor.reset();
    answer(1, status(503));
    EXPECT_TRUE(listener->events.empty());
}

TEST_F(NetworkMonitorTest, aTickWhileAProbeRunsSendsNoOtherWhateverStartedIt) {
    monitor->startMonitoringReachability(kJoinPage);
    waitForProbes(1);
    runMainThreadFor(kInterval * 5);
    EXPECT_EQ(http->count(), 1u);
    EXPECT_TRUE(monitor->isProbeInFlight());

    // A probe sent before a restart still holds the next one back until it
    // ends, and its outcome is still dropped.
    monitor->startMonitoringReachability(kOtherJoinPage);
    runMainThreadFor(kInterval * 5);
    EXPECT_EQ(http->count(), 1u);
    // Dropped as an outcome, but it frees the way for the new start's probe.
    answer(0, status(200));
    EXPECT_TRUE(delegate->events.empty());

    waitForProbes(2);
    EXPECT_EQ(http->request(1).url, kOtherJoinPage);
    answer(1, status(200));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"restored"});
    EXPECT_FALSE(monitor->isProbeInFlight());
}

TEST_F(NetworkMonitorTest, anEmptyOrUnparsableAddressIsNeverProbed) {
    // Empty, without a scheme, and with a port above 65535. The count stays 0 across the rounds,
    // so none of them reached the client.
    for (const std::string address :
         {"", "join.example.test/pellar/join", "https://join.example.test:99999/"}) {
        SCOPED_TRACE(address);
        monitor->startMonitoringReachability(address);
        runMainThreadFor(kInterval * 5);
        EXPECT_EQ(http->count(), 0u);
        EXPECT_TRUE(delegate->events.empty());
    }
}

// The system's monitor.
TEST(NetworkPathMonitor, deliversOneUpdateAtStartAndNoneAfterCancel) {
    // Atomic, so the count holds whichever thread runs the callback.
    std::atomic<int> updates{0};
    auto monitor = platform::makeGioNetworkPathMonitorFactory()->makeNetworkPathMonitor();
    monitor->start([&] { ++updates; });
    EXPECT_TRUE(platform::runMainContextUntil([&] { return updates >= 1; }, 2s));
    monitor->cancel();
    const int seen = updates;
    // Cancelling is final: a new start on the same object brings nothing either.
    monitor->start([&] { ++updates; });
    runMainThreadFor(100ms);
    EXPECT_EQ(updates, seen);
}

}  // namespace
