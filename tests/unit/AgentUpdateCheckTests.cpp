// The agent-update request and how its answer changes the session store,
// against a client that answers as scripted on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ApiHandler.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "ScriptedHttpClient.h"
#include "SessionDetails.h"
#include "TestServices.h"

namespace {

using platform::HttpRequest;
using platform::HttpResponse;

// Both ways of sending throw, so whichever one the handler uses, its exception path is reached.
class ThrowingHttpClient : public platform::HttpClient {
public:
    HttpResponse send(const HttpRequest&) override { throw std::runtime_error("no client"); }
    void sendAsync(HttpRequest, std::function<void(HttpResponse)>) override {
        throw std::runtime_error("no client");
    }
    void download(HttpRequest, std::function<void(platform::DownloadResult)>) override {}
    void waitForPendingRequests() override {}
};

// Keeps every completion instead of the last one, so a handler that completes twice gives two
// entries and fails the comparison with a single-element vector.
struct Outcome {
    std::vector<bool> calls;
    std::optional<std::thread::id> thread;
};

// Asks `service`, made on `client`, and waits for the completion.
Outcome check(ApiHandler& service, ScriptedHttpClient& client) {
    std::mutex lock;
    Outcome outcome;
    service.checkRuvoTessroUpdateWithCompletion([&](bool answered) {
        std::lock_guard guard(lock);
        outcome.calls.push_back(answered);
        outcome.thread = std::this_thread::get_id();
    });
    // The completion refers to locals of this function, so the wait has to come before the return.
    // It also makes the outcome complete before it is read.
    client.waitForPendingRequests();
    return outcome;
}

class AgentUpdateCheckTest : public ::testing::Test {
protected:
    // The session store is shared by the whole process, so each test first clears what an earlier
    // one left. The version "0" set here is the one that appears in the logged request of the 404
    // test.
    void SetUp() override {
        auto& session = SessionDetails::getInstance();
        session.setWebServerName("pellar.ruvotessro.com");
        session.setLocalRuvoAppVersion("0");
        session.setIsUpdateNeeded(false);
        session.setCdnUrl(std::nullopt);
        session.setIsCdnAvailable(false);
    }

    static HttpResponse answer(long status, std::string body) {
        return ScriptedHttpClient::answer(status, std::move(body));
    }

    // A handler of the test's own on a client that answers `response`.
    ScriptedHttpClient& answerWith(HttpResponse response) {
        // The handler was made on the client replaced in the next step, so it goes first and never
        // outlives that client.
        service.reset();
        own.http = std::make_unique<ScriptedHttpClient>(std::move(response));
        service.emplace(own.services());
        // The cast holds because a ScriptedHttpClient was stored just above. The reference is good
        // until the next call replaces the client.
        return static_cast<ScriptedHttpClient&>(*own.http);
    }
    // The member hides the free function of the same name, so the call needs the leading colons to
    // reach the two-argument one.
    Outcome check(ScriptedHttpClient& client) { return ::check(*service, client); }

    TestServices own;
    std::optional<ApiHandler> service;
};

TEST_F(AgentUpdateCheckTest, asksWithTheInstalledVersionAndAFixedPlatform) {
    // The space in the version shows that the query is percent-encoded: "4.2 beta" must arrive as
    // "4.2%20beta".
    SessionDetails::getInstance().setLocalRuvoAppVersion("4.2 beta");
    auto& client = answerWith(answer(200, "{}"));
    const Outcome outcome = check(client);

    ASSERT_EQ(client.requests().size(), 1u);
    const HttpRequest request = client.requests().front();
    EXPECT_EQ(request.url,
              "https://pellar.ruvotessro.com/api/v2/agent/check_update?agent_version=4.2%20beta&"
              "agent=mac%20arm64");
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.headers.empty());
    EXPECT_EQ(request.timeout, std::chrono::seconds(60));
    EXPECT_EQ(outcome.calls, std::vector<bool>{true});
    // The completion is expected on the client's thread, so callers cannot count on being called
    // back on the thread that asked.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
}

// One body with the store's state on either side of it. The availability flag has no column, since
// it is expected to be set exactly when there is an address.
struct AnswerCase {
    const char* name;
    std::string body;
    // The store before the answer.
    bool neededBefore;
    std::optional<std::string> cdnBefore;
    bool neededAfter;
    std::optional<std::string> cdnAfter;
};

class AgentUpdateAnswer : public AgentUpdateCheckTest,
                          public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AgentUpdateAnswer, changesOnlyWhatTheAnswerSets) {
    const AnswerCase& answer = GetParam();
    auto& session = SessionDetails::getInstance();
    // Every field is written before the request, so a value that is the same afterwards was kept
    // by the handler and not left over from another case.
    session.setIsUpdateNeeded(answer.neededBefore);
    session.setCdnUrl(answer.cdnBefore);
    session.setIsCdnAvailable(answer.cdnBefore.has_value());

    // The local parameter hides the fixture's helper of the same name, hence the explicit this.
    auto& client = answerWith(this->answer(200, answer.body));
    EXPECT_EQ(check(client).calls, std::vector<bool>{true});

    EXPECT_EQ(session.isUpdateNeeded(), answer.neededAfter);
    EXPECT_EQ(session.cdnUrl(), answer.cdnAfter);
    EXPECT_EQ(session.isCdnAvailable(), answer.cdnAfter.has_value());
}

// The two addresses differ in one folder, which is enough to tell an address that was kept from
// one that was replaced.
const std::string kEarlier = "https://cdn.example.test/earlier/RuvoMac.dmg";
const std::string kFresh = "https://cdn.example.test/fresh/RuvoMac.dmg";

// The members are pasted in as raw JSON without escaping. Passing "update_needed":1 gives
// {"representation":{"AGENT":{"update_needed":1}}}.
std::string agentRecord(const std::string& members) {
    return R"({"representation":{"AGENT":{)" + members + "}}}";
}

// A member that is absent leaves its field alone, while one that is present but null still counts
// as an answer: in addressOfAnotherType the null turns the flag from true to false, and the number
// 42 leaves the earlier address in place. Text is read for its meaning, so " yes" with its leading
// space is true and "false" is false. Bodies that cannot be used change nothing, yet the
// completion still reports true, because the status was 200. The names become test names, so they
// hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Bodies, AgentUpdateAnswer,
    ::testing::Values(
        AnswerCase{"neededWithAddress",
                   agentRecord(R"("update_needed":true,"download_url":")" + kFresh +
                               R"(","fallback_url":"https://other.test/x.dmg")"),
                   false, std::nullopt, true, kFresh},
        AnswerCase{"notNeeded", agentRecord(R"("update_needed":false)"), true, std::nullopt, false,
                   std::nullopt},
        AnswerCase{"numberOne", agentRecord(R"("update_needed":1)"), false, std::nullopt, true,
                   std::nullopt},
        AnswerCase{"numberZero", agentRecord(R"("update_needed":0)"), true, std::nullopt, false,
                   std::nullopt},
        AnswerCase{"textYes", agentRecord(R"("update_needed":" yes")"), false, std::nullopt, true,
                   std::nullopt},
        AnswerCase{"textFalse", agentRecord(R"("update_needed":"false")"), true, std::nullopt,
                   false, std::nullopt},
        AnswerCase{"emptyAddressKeepsTheEarlierOne",
                   agentRecord(R"("update_needed":true,"download_url":"")"), false, kEarlier, true,
                   kEarlier},
        AnswerCase{"emptyAddressWithoutAnEarlierOne",
                   agentRecord(R"("update_needed":true,"download_url":"")"), false, std::nullopt,
                   true, std::nullopt},
        AnswerCase{"addressOfAnotherType", agentRecord(R"("download_url":42,"update_needed":null)"),
                   true, kEarlier, false, kEarlier},
        AnswerCase{"newAddressReplacesTheEarlierOne",
                   agentRecord(R"("download_url":")" + kFresh + R"(")"), true, kEarlier, true,
                   kFresh},
        AnswerCase{"emptyObject", "{}", true, kEarlier, true, kEarlier},
        AnswerCase{"noAgentRecord", R"({"representation":{"PELLAR":{"update_needed":true}}})",
                   false, std::nullopt, false, std::nullopt},
        AnswerCase{"agentRecordNotAnObject", R"({"representation":{"AGENT":"yes"}})", false,
                   std::nullopt, false, std::nullopt},
        AnswerCase{"notJson", "<html>Service busy</html>", true, kEarlier, true, kEarlier},
        AnswerCase{"emptyBody", "", false, std::nullopt, false, std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(AgentUpdateCheckTest, anotherStatusIsFalseAndLogsTheAddressAndStatus) {
    // The body asks for an update on purpose: the flag staying false shows that the body of a 404
    // is not applied.
    auto& client = answerWith(answer(404, agentRecord(R"("update_needed":true)")));
    LogCapture log;
    EXPECT_EQ(check(client).calls, std::vector<bool>{false});
    EXPECT_FALSE(SessionDetails::getInstance().isUpdateNeeded());
    EXPECT_TRUE(log.contains(
        "ApiHandler::checkRuvoTessroUpdateWithCompletion : NSURLConnection failed for this "
        "request : https://pellar.ruvotessro.com/api/v2/agent/check_update?agent_version=0&"
        "agent=mac%20arm64 and status code : 404\n"))
        << log.text();
}

TEST_F(AgentUpdateCheckTest, transportErrorIsFalseAndLogged) {
    // The response carries an error and no status of its own, as when no server was reached.
    HttpResponse failed;
    failed.error = platform::HttpError{6, "Could not resolve host: pellar.ruvotessro.com",
                                       "https://pellar.ruvotessro.com/api/v2/agent/check_update"};
    auto& client = answerWith(failed);
    LogCapture log;
    EXPECT_EQ(check(client).calls, std::vector<bool>{false});
    EXPECT_TRUE(
        log.contains("ApiHandler::checkRuvoTessroUpdateWithCompletion : Check Update "
                     "failed : "))
        << log.text();
    EXPECT_TRUE(log.contains("Could not resolve host")) << log.text();
}

TEST_F(AgentUpdateCheckTest, aFailingClientYieldsFalseOnceAndTheBanner) {
    // answerWith would put a scripted client in place, so this test builds its handler by hand.
    own.http = std::make_unique<ThrowingHttpClient>();
    ApiHandler throwing(own.services());
    LogCapture log;
    std::atomic<int> calls{0};
    // Starts as true so that the false expected below can only have been written by the
    // completion.
    std::atomic<bool> answer{true};
    throwing.checkRuvoTessroUpdateWithCompletion([&](bool answered) {
        ++calls;
        answer = answered;
    });
    // There is no wait before this check: the completion must already have run when the call
    // returns, since a client that threw has nothing pending.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(answer.load());
    EXPECT_TRUE(
        log.contains("ApiHandler::checkRuvoTessroUpdateWithCompletion : "
                     "************************ EXCEPTION ************************ \n "
                     "Description :  no client"))
        << log.text();
}

}  // namespace
