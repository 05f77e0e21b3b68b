// The test world as any client sees it: plain libcurl with its defaults, so
// the world's host names, trust store and stand-in answers are what a real
// client of the service would meet.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DataCentres.h"
#include "Files.h"
#include "Fixtures.h"
#include "StandinService.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace orgs = StandinOrganisations;

struct Fetched {
    CURLcode code = CURLE_OK;
    // Stays 0 when the transfer ended before any HTTP answer came, which is how the tests tell a
    // failed connection from an error status.
    long status = 0;
    std::string body;
    std::string contentType;
    // Holds one entry for each line libcurl reports, so the status line is in here too, and the
    // blank line that ends the headers appears as an empty string.
    std::vector<std::string> headerLines;
    std::chrono::milliseconds elapsed{0};

    // Compares the whole line exactly, so letter case and the single space after the colon count:
    // "X-Standin: scripted" matches, "x-standin: scripted" does not.
    bool hasHeaderLine(const std::string& line) const {
        for (const auto& received : headerLines) {
            if (received == line) {
                return true;
            }
        }
        return false;
    }
};

// Leaving a member out keeps libcurl's own behaviour. Designated initialisers must name the
// members in this order, and a postBody that is set turns the request into a POST.
struct FetchOptions {
    std::optional<std::string> caFile{};
    std::optional<std::string> postBody{};
    std::vector<std::string> headers{};
};

// libcurl may call this several times for one body, so it appends. The data has no terminating
// zero, hence the explicit length, which also keeps zero bytes. Returning anything but the full
// count would make libcurl abort the transfer with a write error.
size_t collectBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl hands over one complete header line for each call. The line ending is stripped so that
// hasHeaderLine can be given plain text, while the return value must still be the untrimmed count,
// or the transfer is aborted.
size_t collectHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    static_cast<std::vector<std::string>*>(out)->push_back(std::move(line));
    return size * count;
}

// Lets a unique_ptr own the handle, so it is cleaned up and its connections closed even when an
// ASSERT returns from a test early.
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
// libcurl does not copy a header list, so the list must stay alive until the transfer is over.
// Holding it in a unique_ptr frees it when fetch returns.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request with libcurl's defaults: verification on, the system bundle.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& header : options.headers) {
        // Appending returns the head of the list, which is the same pointer once the list has an
        // entry. Ownership has to be released first: a plain reset with that same pointer would
        // free the list and then keep a dangling head.
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    }
    Fetched fetched;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would otherwise act on the whole
    // test process.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Caps the whole transfer at 20 seconds, so a service that hangs shows up as a timeout code in
    // the result and not as a stuck test run.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &fetched.headerLines);
    // Entries here override the headers libcurl would write itself. A "Host:" entry changes only
    // the header, while the connection still goes to the host in the URL. With no options the
    // pointer is null, which means no custom headers.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // Changes which CA file is used but leaves peer and host name verification on, so a test that
    // passes a file here still checks the certificate.
    if (options.caFile) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.caFile->c_str());
    }
    if (options.postBody) {
        // This option also switches the method to POST. libcurl keeps only the pointer, so the
        // options must outlive the transfer, and it measures the text up to the first zero byte,
        // so this suits text bodies only.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, options.postBody->c_str());
    }
    const auto start = std::chrono::steady_clock::now();
    // A failed transfer is reported in the result and not thrown, because several tests expect a
    // failure. An HTTP error such as 503 still counts as CURLE_OK here, since libcurl treats any
    // complete answer as success by default.
    fetched.code = curl_easy_perform(curl.get());
    fetched.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    const char* contentType = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &contentType);
    // The pointer belongs to the curl handle and is null when the answer had no such header, so
    // the text is copied before the handle goes away.
    fetched.contentType = contentType ? contentType : "";
    return fetched;
}

// Builds the text added to failed checks. A completed 404 reads "curl: No error, status 404, body:
// ...", which separates a transport failure from an unexpected answer.
std::string describe(const Fetched& fetched) {
    return std::string("curl: ") + curl_easy_strerror(fetched.code) + ", status " +
           std::to_string(fetched.status) + ", body: " + fetched.body;
}

// Gives a test a handle to the service in a known state. The handle is made in SetUp, so standin()
// may be used only after SetUp has filled the optional.
class StandinServiceTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so libcurl's global state is ready before any
    // easy handle is created.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        standin_.emplace(StandinService::fromEnvironment());
        // The service keeps running between tests, so scripts, logged requests, agent reports and
        // page events left by the previous test must go. Tests below rely on this when they expect
        // an exact number of requests.
        standin_->reset();
    }

    const StandinService& standin() const { return *standin_; }

private:
    std::optional<StandinService> standin_;
};

TEST_F(StandinServiceTest, everyWorldHostReachesTheStandinAndIsTrusted) {
    auto hosts = DataCentres::allHosts();
    const auto developmentDomain = DataCentres::developmentDomain();
    // Adds two names under the development domain and two customer domains to the service's own
    // hosts, so both name resolution and the certificate are tried for these as well.
    hosts.insert(hosts.end(), {"dev." + developmentDomain, "myhost." + developmentDomain,
                               std::string(orgs::kAcmeDomain), std::string(orgs::kGlobexDomain)});
    standin().script({.path = "/world/probe", .body = "here"});

    for (const auto& host : hosts) {
        const auto fetched = fetch("https://" + host + "/world/probe");
        EXPECT_EQ(fetched.code, CURLE_OK) << host << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, 200) << host;
        EXPECT_EQ(fetched.body, "here") << host;
    }
    std::vector<std::string> asked;
    for (const auto& request : standin().requestsTo("/world/probe")) {
        asked.push_back(request.host);
    }
    // Comparing the whole list checks the count, the order and the names together: a request that
    // was lost, repeated or logged under another host would make it differ.
    EXPECT_EQ(asked, hosts);
}

TEST_F(StandinServiceTest, aNameOutsideTheWorldDoesNotResolve) {
    const auto fetched = fetch("https://www.example.com/");
    // Accepts any transfer error, since the point is only that nothing answered. The status of 0
    // below confirms that no HTTP response came back.
    EXPECT_NE(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, 0);
}

TEST_F(StandinServiceTest, untrustedHostIsRefusedWhileItsOwnCaWouldAcceptIt) {
    const std::string url = "https://" + TestWorld::untrustedHost() + "/world/untrusted";
    standin().script({.path = "/world/untrusted", .body = "sound certificate"});

    const auto refused = fetch(url);
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << describe(refused);
    // Must be checked before the next fetch, which does succeed and would add its own entry for
    // this path to the log.
    EXPECT_TRUE(standin().requestsTo("/world/untrusted").empty())
        << "the refused handshake must not reach HTTP";

    // Verification stays on: only the trusted CA differs, which shows the
    // certificate itself is sound and it is the CA the bundle lacks.
    const auto accepted = fetch(url, {.caFile = TestWorld::untrustedCaFile()});
    EXPECT_EQ(accepted.code, CURLE_OK) << describe(accepted);
    EXPECT_EQ(accepted.body, "sound certificate");

    // The world's own CA does not vouch for the untrusted host.
    const auto worldCa = fetch(url, {.caFile = TestWorld::caFile()});
    EXPECT_EQ(worldCa.code, CURLE_PEER_FAILED_VERIFICATION) << describe(worldCa);
}

TEST_F(StandinServiceTest, scriptedAnswerGivesItsStatusBodyAndHeaders) {
    standin().script({.path = "/api/v2/agent/check_update",
                      .status = 503,
                      .body = R"({"representation":{}})",
                      .headers = {{"X-Standin", "scripted"}, {"Content-Type", "text/x-test"}}});

    // The URL carries a query although the script names only the path, so this also shows that the
    // query plays no part in matching a script.
    const auto fetched =
        fetch("https://pellar-eu.ruvotessro.com/api/v2/agent/check_update?agent_version=1");
    ASSERT_EQ(fetched.code, CURLE_OK) << describe(fetched);
    EXPECT_EQ(fetched.status, 503);
    EXPECT_EQ(fetched.body, R"({"representation":{}})");
    EXPECT_EQ(fetched.contentType, "text/x-test");
    EXPECT_TRUE(fetched.hasHeaderLine("X-Standin: scripted"));
}

TEST_F(StandinServiceTest, scriptedBodyFileIsSentByteForByte) {
    TempFolder folder;
    // The length is given because the literal contains a zero byte; without it the string would
    // stop after "disk". The 12 bytes are 4 for "disk", the zero, 5 for "image" and the two last
    // escapes.
    std::string bytes("disk\0image\xff\x01", 12);
    // Runs through all 256 byte values three times and then through 0 to 231, making 1012 bytes
    // with the prefix. Line endings and high bytes are among them, so any text conversion on the
    // way would show.
    for (int i = 0; i < 1000; ++i) {
        bytes += static_cast<char>(i % 256);
    }
    writeWholeFile(folder / "image.dmg", bytes);
    standin().script({.path = "/agent/RuvoMac.dmg", .bodyFile = (folder / "image.dmg").string()});

    const auto fetched = fetch("https://pellar.ruvotessro.com/agent/RuvoMac.dmg");
    ASSERT_EQ(fetched.code, CURLE_OK) << describe(fetched);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.contentType, "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
    // contents.
    EXPECT_TRUE(fetched.body == bytes)
        << "received " << fetched.body.size() << " bytes of " << bytes.size();
}

TEST_F(StandinServiceTest, scriptsMatchHostAndMethodWithTheNewestFirst) {
    // The three scripts share a path and go from general to narrow. The order they are added in
    // matters, because the search starts with the newest.
    standin().script({.path = "/world/match", .status = 201, .body = "any host"});
    standin().script({.path = "/world/match",
                      .host = "pellar-eu.ruvotessro.com",
                      .status = 202,
                      .body = "eu only"});
    standin().script({.path = "/world/match", .method = "post", .status = 203, .body = "posted"});

    struct Case {
        std::string url;
        std::optional<std::string> postBody;
        long status;
    };
    // A GET to the eu host passes over the newest script, which wants POST, and stops at the eu
    // one: 202. A GET to another host passes over both and gets 201. The POST gets 203 although
    // the script spells its method in lower case. The longer path gets 404, because a script's
    // path is compared whole and not as a prefix.
    const std::vector<Case> cases = {
        {"https://pellar.ruvotessro.com/world/match", std::nullopt, 201},
        {"https://pellar-eu.ruvotessro.com/world/match", std::nullopt, 202},
        {"https://PELLAR-EU.ruvotessro.com/world/match", std::nullopt, 202},
        {"https://pellar-eu.ruvotessro.com/world/match?x=1", std::nullopt, 202},
        {"https://pellar.ruvotessro.com/world/match", "payload", 203},
        {"https://pellar.ruvotessro.com/world/match/deeper", std::nullopt, 404},
    };
    for (const auto& c : cases) {
        const auto fetched = fetch(c.url, {.postBody = c.postBody});
        EXPECT_EQ(fetched.status, c.status)
            << c.url << (c.postBody ? " (POST)" : "") << ": " << describe(fetched);
    }

    // This script names neither host nor method, yet it now wins over the narrower eu script:
    // being newer counts for more than being more specific.
    standin().script({.path = "/world/match", .status = 204});
    EXPECT_EQ(fetch("https://pellar-eu.ruvotessro.com/world/match").status, 204);
}

TEST_F(StandinServiceTest, limitedScriptGivesWayToTheBuiltInAnswerAndResetClearsScripts) {
    const std::string url =
        "https://pellar.ruvotessro.com/api/v2/service_domain?src=rs&pellar_token=" +
        std::string(orgs::kAcmeToken);
    // The limit counts answers given. The first two requests use it up with 500, and the third
    // falls through to the built-in answer, 200 for a known token.
    standin().script({.path = "/api/v2/service_domain", .status = 500, .times = 2});

    EXPECT_EQ(fetch(url).status, 500);
    EXPECT_EQ(fetch(url).status, 500);
    EXPECT_EQ(fetch(url).status, 200);

    standin().script({.path = "/api/v2/service_domain", .status = 502});
    EXPECT_EQ(fetch(url).status, 502);
    standin().reset();
    EXPECT_EQ(fetch(url).status, 200);
    // Four requests came before the reset and one after it, so a count of 1 shows that the earlier
    // ones are gone.
    EXPECT_EQ(standin().requests().size(), 1u) << "reset also empties the request log";
}

TEST_F(StandinServiceTest, delayHoldsTheAnswerBack) {
    standin().script({.path = "/world/slow", .body = "late", .delay = 600ms});

    const auto fetched = fetch("https://pellar-au.ruvotessro.com/world/slow");
    ASSERT_EQ(fetched.code, CURLE_OK) << describe(fetched);
    EXPECT_EQ(fetched.body, "late");
    // The lower bound proves the delay was applied. The upper one is generous, as the time also
    // includes connecting and the TLS handshake on a possibly busy machine.
    EXPECT_GE(fetched.elapsed, 600ms);
    EXPECT_LT(fetched.elapsed, 5000ms);
}

TEST_F(StandinServiceTest, dropClosesTheConnectionWithoutAnAnswerAndServingGoesOn) {
    // Limited to one use, so the second request to the same path finds no script and gets the
    // ordinary 404, which shows the service survived the drop.
    standin().script({.path = "/world/drop", .drop = true, .times = 1});

    const auto dropped = fetch("https://pellar-sg.ruvotessro.com/world/drop");
    // Which code libcurl gives depends on how and when it notices the close: no bytes at all, a
    // failed read, or an error it places in the TLS handshake. Any of them means no answer came.
    EXPECT_TRUE(dropped.code == CURLE_GOT_NOTHING || dropped.code == CURLE_RECV_ERROR ||
                dropped.code == CURLE_SSL_CONNECT_ERROR)
        << describe(dropped);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_TRUE(dropped.headerLines.empty());
    // fetch uses a new handle and so a new connection, which libcurl does not retry by itself. One
    // logged entry is therefore exactly the one request sent.
    EXPECT_EQ(standin().requestsTo("/world/drop").size(), 1u) << "a dropped request is logged";

    const auto next = fetch("https://pellar-sg.ruvotessro.com/world/drop");
    EXPECT_EQ(next.code, CURLE_OK) << describe(next);
    EXPECT_EQ(next.status, 404);
}

TEST_F(StandinServiceTest, requestLogRecordsWhatTheClientSent) {
    fetch(
        "https://pellar-jp.ruvotessro.com/api/v2/agent/"
        "check_update?agent_version=1.2.3&agent=mac%20arm64",
        {.headers = {"User-Agent: WorldTest/1"}});
    fetch("https://help.acme-support.test/world/form", {.postBody = "key=value&other=1"});
    // Connects to one host and names another in the Host header, with a port. This shows that the
    // logged host comes from the header and that ":443" is cut off.
    fetch("https://pellar.ruvotessro.com/world/port",
          {.headers = {"Host: pellar-ca.ruvotessro.com:443"}});

    const auto requests = standin().requests();
    ASSERT_EQ(requests.size(), 3u);

    const auto& check = requests[0];
    EXPECT_EQ(check.host, "pellar-jp.ruvotessro.com");
    EXPECT_EQ(check.method, "GET");
    EXPECT_EQ(check.path, "/api/v2/agent/check_update");
    // The query and the target are kept as sent, with %20 still encoded. Decoding happens only in
    // queryValue, which turns the same text into "mac arm64".
    EXPECT_EQ(check.query, "agent_version=1.2.3&agent=mac%20arm64");
    EXPECT_EQ(check.target, "/api/v2/agent/check_update?agent_version=1.2.3&agent=mac%20arm64");
    EXPECT_EQ(check.queryValue("agent"), "mac arm64");
    // The client sent "User-Agent" and the lookup uses lower case, so header names are found
    // whatever their case.
    EXPECT_EQ(check.header("user-agent"), "WorldTest/1");
    EXPECT_FALSE(check.header("REMOTE_ADDR")) << "only headers the client sent are logged";

    const auto& form = requests[1];
    EXPECT_EQ(form.host, std::string(orgs::kAcmeDomain));
    EXPECT_EQ(form.method, "POST");
    EXPECT_EQ(form.query, "");
    EXPECT_EQ(form.body, "key=value&other=1");

    EXPECT_EQ(requests[2].host, "pellar-ca.ruvotessro.com") << "the Host header, without port";
    // Equality is allowed because the times are whole milliseconds and quick requests can share
    // one.
    EXPECT_LE(requests[0].timeMs, requests[2].timeMs);
}

TEST_F(StandinServiceTest, serviceDomainAnswersFromTheOrganisationsTable) {
    struct Case {
        std::string host;
        std::string query;
        long status;
        // Chooses which half of the answer is checked. A value, even an empty one, expects the
        // service_domain field; nullopt expects an error object holding errorCode.
        std::optional<std::string> serviceDomain;
        std::string errorCode;
    };
    const std::string acme(orgs::kAcmeToken);
    // The table covers a known token, one without a custom domain, and one that gives back
    // whichever host was asked: pellar-eu returns pellar-eu and prepellar-in returns prepellar-in.
    // The "vandelay%20token%201" row shows that tokens are decoded before the lookup. Parameter
    // order is free, but src must be "rs" and the token must not be empty, or the answer is 400;
    // an unknown token gives 404.
    const std::vector<Case> cases = {
        {"pellar.ruvotessro.com", "src=rs&pellar_token=" + acme, 200,
         std::string(orgs::kAcmeDomain), ""},
        {"pellar-eu.ruvotessro.com", "src=rs&pellar_token=" + std::string(orgs::kGlobexToken), 200,
         std::string(orgs::kGlobexDomain), ""},
        {"pellar-in.ruvotessro.com",
         "src=rs&pellar_token=" + std::string(orgs::kNoCustomDomainToken), 200, "", ""},
        {"pellar-eu.ruvotessro.com", "src=rs&pellar_token=" + std::string(orgs::kSameHostToken),
         200, "pellar-eu.ruvotessro.com", ""},
        {"prepellar-in.ruvotessro.com", "src=rs&pellar_token=" + std::string(orgs::kSameHostToken),
         200, "prepellar-in.ruvotessro.com", ""},
        {"pellar.ruvotessro.com", "src=rs&pellar_token=" + std::string(orgs::kNumericToken), 200,
         "", ""},
        {"pellar.ruvotessro.com", "src=rs&pellar_token=vandelay%20token%201", 200,
         std::string(orgs::kBlankTokenDomain), ""},
        {std::string(orgs::kAcmeDomain), "src=rs&pellar_token=" + acme, 200,
         std::string(orgs::kAcmeDomain), ""},
        {"pellar.ruvotessro.com", "pellar_token=" + acme + "&src=rs", 200,
         std::string(orgs::kAcmeDomain), ""},
        {"pellar.ruvotessro.com", "src=rs&pellar_token=no-such-token", 404, std::nullopt,
         "unknown_token"},
        {"pellar.ruvotessro.com", "pellar_token=" + acme, 400, std::nullopt, "bad_request"},
        {"pellar.ruvotessro.com", "src=web&pellar_token=" + acme, 400, std::nullopt, "bad_request"},
        {"pellar.ruvotessro.com", "src=rs", 400, std::nullopt, "bad_request"},
        {"pellar.ruvotessro.com", "src=rs&pellar_token=", 400, std::nullopt, "bad_request"},
    };
    for (const auto& c : cases) {
        const auto url = "https://" + c.host + "/api/v2/service_domain?" + c.query;
        const auto fetched = fetch(url);
        ASSERT_EQ(fetched.code, CURLE_OK) << url << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, c.status) << url << ": " << fetched.body;
        EXPECT_EQ(fetched.contentType, "application/json") << url;
        // With exceptions turned off, text that is not JSON yields a discarded value, so the next
        // check can fail with the URL and body in its message.
        const auto body = nlohmann::json::parse(fetched.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << url << ": " << fetched.body;
        if (c.serviceDomain) {
            // The "<absent>" default keeps a missing field apart from one that is present but
            // empty, which several rows expect.
            EXPECT_EQ(
                body.value("/representation/service_domain"_json_pointer, std::string("<absent>")),
                *c.serviceDomain)
                << url << ": " << fetched.body;
        } else {
            EXPECT_EQ(body.value("/error/code"_json_pointer, std::string("<absent>")), c.errorCode)
                << url << ": " << fetched.body;
        }
    }
}

TEST_F(StandinServiceTest, serviceLogNeverCarriesATokenInTheClear) {
    const std::string token(orgs::kGlobexToken);
    fetch("https://pellar.ruvotessro.com/api/v2/service_domain?src=rs&pellar_token=" + token);
    fetch("https://pellar.ruvotessro.com/join/page?pellar_token=" + token + "&lang=en");
    // Makes sure both requests reached the service first. Without this, the check that the token
    // is missing from the log would pass even if nothing had been logged.
    ASSERT_EQ(standin().requests().size(), 2u);

    const auto log = readWholeFile(TestWorld::directory() + "/service.log");
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    // Only the token's value is replaced. The path, the parameter name and the parameters after it
    // stay readable, so the log is still useful for finding a request.
    EXPECT_NE(log.find("/join/page?pellar_token=<redacted>&lang=en"), std::string::npos) << log;
}

TEST_F(StandinServiceTest, malformedScriptIsRefusedWithTheReason) {
    try {
        standin().script({.path = "api/v2/service_domain"});
        // Reached only if script() did not throw. The catch takes std::runtime_error, and its
        // message must name the offending field in quotes, so a script refused for some other
        // reason fails the test too.
        FAIL() << "a path without its leading slash was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"path\""), std::string::npos) << e.what();
    }
}

TEST_F(StandinServiceTest, agentCheckUpdateComparesWithThePublishedAgent) {
    RUVO_REQUIRE_FIXTURES();
    const std::string path = "https://pellar-eu.ruvotessro.com/api/v2/agent/check_update";
    struct Case {
        std::string query;
        long status;
        bool updateNeeded;
    };
    // The agent's version is compared for equality, not for order. Version 99.0.0 and the
    // published version with ".0" added both count as needing an update, just as 0 does. A missing
    // parameter, or "mac" without its architecture, is answered with 400.
    const std::vector<Case> cases = {
        {"agent_version=" + Fixtures::agentVersion() + "&agent=mac%20arm64", 200, false},
        {"agent_version=0&agent=mac%20arm64", 200, true},
        {"agent_version=99.0.0&agent=mac%20arm64", 200, true},
        {"agent_version=" + Fixtures::agentVersion() + ".0&agent=mac%20arm64", 200, true},
        {"agent=mac%20arm64", 400, false},
        {"agent_version=1.0&agent=mac", 400, false},
        {"agent_version=1.0", 400, false},
    };
    for (const auto& c : cases) {
        const auto fetched = fetch(path + "?" + c.query);
        ASSERT_EQ(fetched.code, CURLE_OK) << c.query << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, c.status) << c.query << ": " << fetched.body;
        // A refused query has no representation object, and at() would throw on it, so only the
        // status is checked. The updateNeeded value in those rows is not used.
        if (c.status != 200) {
            continue;
        }
        const auto agent = nlohmann::json::parse(fetched.body).at("representation").at("AGENT");
        EXPECT_EQ(agent.at("update_needed"), c.updateNeeded) << c.query << ": " << fetched.body;
        EXPECT_EQ(agent.at("download_url"), "") << fetched.body;
        // The image address is built on the host that was asked, so it is compared with the
        // address for the eu host used in the path above.
        EXPECT_EQ(agent.at("fallback_url"), Fixtures::agentImageUrl("pellar-eu.ruvotessro.com"))
            << fetched.body;
    }
}

TEST_F(StandinServiceTest, customerPluginCheckUpdateOffersTheNewerApplication) {
    RUVO_REQUIRE_FIXTURES();
    const std::string path =
        "https://" + std::string(orgs::kAcmeDomain) + "/api/v1/customer_plugin/check_update?";
    const std::string fixed = "os=mac&format=dmg&source=pellar";
    struct Case {
        std::string query;
        long status;
        bool update;
    };
    // Unlike the agent check, this one compares by order. Version 98.9.10 is offered the update
    // while 99.0 and 100.0.0 are not. The last one shows that parts are compared as numbers, since
    // as text "100" would sort before "98" and look older. The pellar_token parameter changes
    // nothing, whether filled or empty, but the version is required and only the mac and dmg
    // values are accepted.
    const std::vector<Case> cases = {
        {fixed + "&version=1.0.0", 200, true},
        {fixed + "&version=0", 200, true},
        {fixed + "&version=98.9.10&pellar_token=" + std::string(orgs::kAcmeToken), 200, true},
        {fixed + "&version=" + Fixtures::pellarVersion(), 200, false},
        {fixed + "&version=99.0", 200, false},
        {fixed + "&version=100.0.0&pellar_token=", 200, false},
        {fixed, 400, false},
        {"os=linux&format=dmg&source=pellar&version=1.0.0", 400, false},
        {"os=mac&format=zip&source=pellar&version=1.0.0", 400, false},
    };
    for (const auto& c : cases) {
        const auto fetched = fetch(path + c.query);
        ASSERT_EQ(fetched.code, CURLE_OK) << c.query << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, c.status) << c.query << ": " << fetched.body;
        if (c.status != 200) {
            continue;
        }
        const auto representation = nlohmann::json::parse(fetched.body).at("representation");
        EXPECT_EQ(representation.at("update"), c.update) << c.query << ": " << fetched.body;
        // The download address is given even when no update is due, so it is checked for every
        // accepted query and not only when update is true.
        EXPECT_EQ(representation.at("download_url"), Fixtures::pellarImageUrl(orgs::kAcmeDomain))
            << fetched.body;
    }
}

TEST_F(StandinServiceTest, diskImagesAndTheirVariantsAreServedByteForByte) {
    RUVO_REQUIRE_FIXTURES();
    const std::string host = "pellar.ruvotessro.com";
    std::vector<std::pair<std::string, std::filesystem::path>> images = {
        {Fixtures::agentImageUrl(host), Fixtures::agentImage()},
        {Fixtures::pellarImageUrl(host), Fixtures::pellarImage()},
    };
    // The variants are read from the fixtures, so a newly built variant is covered here without
    // editing the test.
    for (const auto& variant : Fixtures::agentVariants()) {
        images.emplace_back(Fixtures::agentImageUrl(host, variant), Fixtures::agentImage(variant));
    }
    for (const auto& variant : Fixtures::pellarVariants()) {
        images.emplace_back(Fixtures::pellarImageUrl(host, variant),
                            Fixtures::pellarImage(variant));
    }
    for (const auto& [url, file] : images) {
        const auto expected = readWholeFile(file);
        // Guards the comparison below, which would also hold if both the file and the answer were
        // empty.
        ASSERT_FALSE(expected.empty()) << file;
        const auto fetched = fetch(url);
        ASSERT_EQ(fetched.code, CURLE_OK) << url << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, 200) << url;
        EXPECT_EQ(fetched.contentType, "application/octet-stream") << url;
        EXPECT_TRUE(fetched.body == expected)
            << url << ": " << fetched.body.size() << " bytes, the file has " << expected.size();
    }
    // Confirms that the truncated variant really differs in size from the whole image. Otherwise a
    // service that ignored the variant's name could pass the loop above.
    EXPECT_NE(readWholeFile(Fixtures::agentImage("truncated")).size(),
              readWholeFile(Fixtures::agentImage()).size());

    for (const auto& url :
         {Fixtures::agentImageUrl(host, "not-found"), Fixtures::pellarImageUrl(host, "not-found"),
          Fixtures::agentImageUrl(host, "no-such-variant"),
          Fixtures::pellarImageUrl(host, "changed-byte"),
          "https://" + host + "/agent/variants/%2E%2E/RuvoMac.dmg",
          "https://" + host + "/agent/Other.dmg"}) {
        const auto fetched = fetch(url);
        EXPECT_EQ(fetched.status, 404) << url << ": " << describe(fetched);
        // Keeps the refusal short, so that a 404 cannot come with a disk image as its body.
        EXPECT_LT(fetched.body.size(), 200u) << url;
    }
}

TEST_F(StandinServiceTest, agentReportsAreKeptUntilReset) {
    const std::string url = "https://pellar-in.ruvotessro.com/api/standin/agent_report";
    // The shape of the braces decides the JSON type. Two plain strings, as in "arguments", become
    // an array, while the extra pair of braces around ProxyIpAddress makes an object with one key.
    const nlohmann::json report = {{"start", "first"},
                                   {"pid", 4242},
                                   {"arguments", {"-timestamps", "{}"}},
                                   {"join_details", {{"key", "123456789"}, {"DC", "in"}}},
                                   {"join_file_mode", "0600"},
                                   {"join_file_well_formed", true},
                                   {"proxy_settings", {{"ProxyIpAddress", "10.0.0.1"}}}};
    const auto posted =
        fetch(url, {.postBody = report.dump(), .headers = {"Content-Type: application/json"}});
    ASSERT_EQ(posted.code, CURLE_OK) << describe(posted);
    EXPECT_EQ(posted.status, 200) << posted.body;

    // Text that is not JSON and JSON that is not an object are both refused. Neither is stored,
    // which the single report expected further down confirms.
    EXPECT_EQ(fetch(url, {.postBody = "not json"}).status, 400);
    EXPECT_EQ(fetch(url, {.postBody = "[1, 2]"}).status, 400);
    const auto got = fetch(url);
    EXPECT_EQ(got.status, 405);
    EXPECT_TRUE(got.hasHeaderLine("Allow: POST")) << describe(got);

    const auto reports = standin().waitForAgentReports(1, 5s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].raw, report);
    EXPECT_EQ(reports[0].start, "first");
    EXPECT_EQ(reports[0].pid, 4242);
    EXPECT_EQ(reports[0].arguments, (std::vector<std::string>{"-timestamps", "{}"}));
    EXPECT_EQ(reports[0].sessionKey, "123456789");
    EXPECT_EQ(reports[0].dc, "in");
    // The posted join_details has no email, and the parsed report shows that as an empty optional,
    // not as an empty string.
    EXPECT_FALSE(reports[0].email);
    EXPECT_EQ(reports[0].joinFileMode, "0600");
    EXPECT_TRUE(reports[0].joinFileWellFormed);
    EXPECT_EQ(reports[0].proxySettings.value("ProxyIpAddress", ""), "10.0.0.1");

    standin().reset();
    EXPECT_TRUE(standin().agentReports().empty());
}

// The stand-in's largest resident size so far, from the kernel's record of
// its own process (it is the only one of that name in the world).
std::optional<std::int64_t> standinPeakResidentKiB() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // The kernel cuts a process name to 15 characters and ends the file with a newline, so
        // "ruvo-standin-service" reads as "ruvo-standin-se" here. Renaming the program means
        // changing this text as well.
        if (readWholeFile(entry.path() / "comm") != "ruvo-standin-se\n") {
            continue;
        }
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // VmHWM is the highest resident size the process has reached, so a copy of a body that
            // was held only briefly still shows after it has been freed.
            if (line.starts_with("VmHWM:")) {
                // Drops the six characters of the label. stoll then skips the blanks and stops at
                // the unit, so "VmHWM:   20480 kB" gives 20480.
                return std::stoll(line.substr(6));
            }
        }
    }
    return std::nullopt;
}

// Stands in for a body too large to keep: the test's own memory use stays constant however many
// bytes arrive.
struct StreamedBody {
    std::uint64_t size = 0;
    std::uint64_t checksum = 0;
};

// Folds in one byte at a time and carries the result on, so the sum depends on byte order but not
// on how the data was split: blocks of 1 MiB and libcurl's smaller pieces give the same value.
// Unsigned arithmetic wraps by definition. Leading zero bytes leave a checksum of 0 unchanged,
// which is why the size is kept beside it.
std::uint64_t addToChecksum(std::uint64_t checksum, std::string_view bytes) {
    // Reading each char as unsigned matters: a negative char would be sign-extended and change the
    // upper bits in the XOR.
    for (const unsigned char byte : bytes) {
        checksum = (checksum ^ byte) * 1099511628211ULL;
    }
    return checksum;
}

// Follows the same contract as collectBody: it may be called many times for one body and must
// return the full count to keep the transfer going.
size_t checksumBody(char* data, size_t size, size_t count, void* out) {
    auto& body = *static_cast<StreamedBody*>(out);
    body.size += size * count;
    body.checksum = addToChecksum(body.checksum, std::string_view(data, size * count));
    return size * count;
}

TEST_F(StandinServiceTest, largeBodyFileStreamsWithoutBeingHeldInMemory) {
    constexpr std::uint64_t kSize = 256ULL * 1024 * 1024;
    TempFolder folder;
    const auto file = folder / "large.dmg";
    StreamedBody expected;
    {
        // The stream lives in its own block so that it is flushed and closed before the service is
        // told to send the file.
        std::ofstream out(file, std::ios::binary);
        std::string block(1024 * 1024, '\0');
        for (std::uint64_t written = 0; written < kSize; written += block.size()) {
            // Changes one byte in every 4096, which makes neighbouring blocks differ at little
            // cost. In block 3, for example, the byte at 8192 becomes (3 + 2) % 251 = 5. A block
            // sent twice or out of place next to its neighbour then alters the checksum.
            for (std::size_t i = 0; i < block.size(); i += 4096) {
                block[i] = static_cast<char>((written / block.size() + i / 4096) % 251);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            expected.checksum = addToChecksum(expected.checksum, block);
        }
        expected.size = kSize;
    }
    standin().script({.path = "/agent/RuvoTessroPellar.dmg", .bodyFile = file.string()});
    // Taken after the script is set and before the download, so the growth measured below belongs
    // to sending the file.
    const auto peakBefore = standinPeakResidentKiB();
    ASSERT_TRUE(peakBefore) << "the stand-in's process was not found";

    StreamedBody received;
    // fetch would collect all 256 MiB in a string and stop after 20 seconds, so this test uses its
    // own handle with a streaming callback and a longer limit.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    curl_easy_setopt(curl.get(), CURLOPT_URL,
                     "https://pellar.ruvotessro.com/agent/RuvoTessroPellar.dmg");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, checksumBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);

    EXPECT_EQ(received.size, expected.size);
    EXPECT_EQ(received.checksum, expected.checksum);
    const auto peakAfter = standinPeakResidentKiB();
    ASSERT_TRUE(peakAfter);
    // The values are in KiB, so the limit is 64 MiB, a quarter of the file. Normal buffers fit
    // well below it, while holding the whole body would exceed it.
    EXPECT_LT(*peakAfter - *peakBefore, 64 * 1024)
        << "the stand-in's peak memory grew from " << *peakBefore << " KiB to " << *peakAfter
        << " KiB while it sent a " << kSize / (1024 * 1024) << " MiB file";
}

// The answers a hostile or broken server gives, made without the stand-in
// holding them.
TEST_F(StandinServiceTest, hostileAnswersAreMadeAsScripted) {
    const std::string object = R"({"representation":{"update":false}})";
    // The nesting is generated by the service from the depth alone, so the script itself stays a
    // few bytes long.
    standin().script({.path = "/world/deep", .body = object, .nestDepth = 50'000});
    standin().script(
        {.path = "/world/bomb", .body = object, .paddingBytes = 64u << 20, .gzip = true});
    // Ten bytes at 20 a second take about half a second. The check at the end asks for 450 ms,
    // which leaves some room for how the pieces are timed.
    standin().script({.path = "/world/drip", .body = "0123456789", .bytesPerSecond = 20});

    const auto deep = fetch("https://pellar.ruvotessro.com/world/deep");
    ASSERT_EQ(deep.code, CURLE_OK) << describe(deep);
    EXPECT_EQ(deep.contentType, "application/json");
    // The extra member goes in before the object's last brace: the brace is taken off, the "x" key
    // follows with 50,000 opening and as many closing brackets, and the brace is put back.
    EXPECT_EQ(deep.body, R"({"representation":{"update":false},"x":)" + std::string(50'000, '[') +
                             std::string(50'000, ']') + "}");

    // Read as sent, the bomb is small; inflated, it is the whole padding.
    const auto bomb = fetch("https://pellar.ruvotessro.com/world/bomb");
    ASSERT_EQ(bomb.code, CURLE_OK) << describe(bomb);
    EXPECT_TRUE(bomb.hasHeaderLine("Content-Encoding: gzip"));
    // fetch does not ask libcurl to decode, so the body here is the compressed data: 64 MiB of
    // padding has to arrive in under 1 MiB.
    EXPECT_LT(bomb.body.size(), 1u << 20);
    StreamedBody inflated;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    curl_easy_setopt(curl.get(), CURLOPT_URL, "https://pellar.ruvotessro.com/world/bomb");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // With this option libcurl decodes the answer before it calls the write callback, so
    // checksumBody counts inflated bytes.
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, checksumBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &inflated);
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    // The padding sits in a string member added to the object, which costs 7 more characters for
    // the comma, key, colon and quotes. The total is 35 + 67,108,864 + 7 = 67,108,906 bytes.
    EXPECT_EQ(inflated.size, object.size() + (64u << 20) + std::string(R"(,"x":"")").size());

    const auto drip = fetch("https://pellar.ruvotessro.com/world/drip");
    ASSERT_EQ(drip.code, CURLE_OK) << describe(drip);
    EXPECT_EQ(drip.body, "0123456789");
    EXPECT_GE(drip.elapsed, 450ms);
}

// What a client must never send to: a server that offers only TLS 1.0 and
// 1.1, and the plain port 80. Both answer and record like the main port.
TEST_F(StandinServiceTest, theLegacyTlsAndPlainListenersAnswerOnlyWhatTheirNameSays) {
    standin().script({.path = "/world/probe", .body = "here"});
    const std::string legacy = "https://" + TestWorld::legacyTlsHost() + "/world/probe";

    // With the default settings the two sides share no TLS version, so the handshake fails and the
    // service has no request to log.
    const auto refused = fetch(legacy);
    EXPECT_EQ(refused.code, CURLE_SSL_CONNECT_ERROR) << describe(refused);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, legacy.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The option packs the lowest and the highest allowed version into one long. Both are needed,
    // as the lower bound alone would still let the client offer newer versions.
    curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
    // OpenSSL's usual security level rules out what TLS 1.0 and 1.1 need, so naming the versions
    // is not enough and the level is lowered for this one handle.
    curl_easy_setopt(curl.get(), CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    EXPECT_EQ(body, "here");

    const auto plain = fetch("http://pellar.ruvotessro.com/world/probe");
    ASSERT_EQ(plain.code, CURLE_OK) << describe(plain);
    EXPECT_EQ(plain.body, "here");

    const auto requests = standin().requestsTo("/world/probe");
    // Three attempts were made but only two are logged, in order: the old TLS request and the
    // plain one. The scheme field is what tells the listeners apart.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].scheme, "https");
    EXPECT_EQ(requests[0].host, TestWorld::legacyTlsHost());
    EXPECT_EQ(requests[1].scheme, "http");
    EXPECT_EQ(requests[1].host, "pellar.ruvotessro.com");
}

// Points at the pages in the source tree, so the tests compare answers with the files themselves
// and need no change when a page is edited.
const std::filesystem::path kPagesFolder =
    std::filesystem::path(RUVO_SOURCE_DIR) / "tools/standin-service/pages";

TEST_F(StandinServiceTest, hostedPagesAreServedFromThePagesFolderOnEveryHost) {
    struct Case {
        std::string url;
        std::string file;
    };
    // The page's name is the path without its extension, and a folder in the path is a folder on
    // disk. The query takes no part in finding the file, even when it holds an encoded slash and
    // dots.
    const std::vector<Case> cases = {
        {"https://pellar.ruvotessro.com/join", "join.html"},
        {"https://pellar-eu.ruvotessro.com/join?src=rs&x=%2F..", "join.html"},
        {"https://" + std::string(orgs::kAcmeDomain) + "/join", "join.html"},
        {"https://pellar.ruvotessro.com/_test/links?click=ruvojoin", "_test/links.html"},
        {"https://" + std::string(orgs::kGlobexDomain) + "/_test/foreign", "_test/foreign.html"},
    };
    for (const auto& c : cases) {
        const auto fetched = fetch(c.url);
        ASSERT_EQ(fetched.code, CURLE_OK) << c.url << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, 200) << c.url;
        EXPECT_EQ(fetched.contentType, "text/html; charset=utf-8") << c.url;
        EXPECT_TRUE(fetched.hasHeaderLine("Cache-Control: no-store")) << c.url;
        EXPECT_EQ(fetched.body, readWholeFile(kPagesFolder / c.file)) << c.url;
    }
}

// The application appends "?pellar_token=" to a page path that may hold a
// query already; httplib alone would refuse such a request line.
TEST_F(StandinServiceTest, aTargetWithASecondQuestionMarkStillReachesItsPage) {
    const std::string target =
        "/_test/links?click=ruvojoin?pellar_token=" + std::string(orgs::kNoCustomDomainToken);
    // One handle serves both requests so that libcurl can reuse the connection. Leftover bytes
    // from the unusual target would then spoil the request that follows it.
    std::unique_ptr<CURL, CurlDeleter> kept(curl_easy_init());
    std::string body;
    curl_easy_setopt(kept.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(kept.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(kept.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(kept.get(), CURLOPT_WRITEDATA, &body);
    for (const std::string& path : {target, std::string("/join")}) {
        SCOPED_TRACE(path);
        // collectBody only appends, so without this the second page would follow the first in the
        // same string. After the loop the string holds just the last page, /join.
        body.clear();
        const std::string url = "https://pellar.ruvotessro.com" + path;
        curl_easy_setopt(kept.get(), CURLOPT_URL, url.c_str());
        ASSERT_EQ(curl_easy_perform(kept.get()), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(kept.get(), CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(body, readWholeFile(kPagesFolder / "join.html"))
        << "the connection after the unusual target serves the next request intact";
    // The log is copied before the extra fetch below, which would otherwise add a third entry.
    const auto requests = standin().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, target);
    // The path ends at the first question mark. The second one belongs to the query and survives
    // unchanged in the target.
    EXPECT_EQ(requests[0].path, "/_test/links");
    EXPECT_EQ(fetch("https://pellar.ruvotessro.com" + target).body,
              readWholeFile(kPagesFolder / "_test/links.html"));
}

TEST_F(StandinServiceTest, pageNamesNeverReachOutsideThePagesFolder) {
    const std::string host = "https://pellar.ruvotessro.com";
    // The list mixes empty segments, trailing slashes, explicit extensions, hidden names, encoded
    // dots and a zero byte. "/%2E%2E/pages/join" is telling: followed literally, it would leave
    // the folder and come back to the real join page, and it must get a 404 all the same.
    for (const std::string path :
         {"/", "/join.html", "/join/", "//join", "/_test//links", "/no-such-page",
          "/%2E%2E/CMakeLists", "/_test/%2E%2E/join", "/%2E%2E/pages/join", "/.join",
          "/_test/.%2E/%2E%2E/main", "/join%00", "/join%2Ehtml", "/%2Fetc/passwd"}) {
        const auto fetched = fetch(host + path);
        // A 404 is still a completed transfer, so this also rules out that the service closed the
        // connection on an odd path.
        EXPECT_EQ(fetched.code, CURLE_OK) << path << ": " << describe(fetched);
        EXPECT_EQ(fetched.status, 404) << path << ": " << describe(fetched);
        EXPECT_LT(fetched.body.size(), 200u) << path;
    }
}

TEST_F(StandinServiceTest, pageEventsKeepTheirHostAndArrivalTimeUntilReset) {
    const auto post = [](const std::string& host, const std::string& body) {
        return fetch("https://" + host + "/api/standin/page_event",
                     {.postBody = body, .headers = {"Content-Type: application/json"}});
    };
    // The system clock is used here because timeMs has to be comparable with it. The steady clock
    // has no fixed relation to the time of day.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_EQ(post("pellar.ruvotessro.com", R"({"event": "loaded", "page": "join"})").status, 200);
    ASSERT_EQ(
        post(std::string(orgs::kAcmeDomain), R"({"event": "join-sent", "key": "123"})").status,
        200);
    // An event needs an object whose "event" is a non-empty string. These five bodies miss that in
    // different ways, and none is stored, as the count of 2 below shows.
    for (const std::string bad :
         {"not json", "[1]", R"({"page": "join"})", R"({"event": 3})", R"({"event": ""})"}) {
        EXPECT_EQ(post("pellar.ruvotessro.com", bad).status, 400) << bad;
    }
    EXPECT_EQ(fetch("https://pellar.ruvotessro.com/api/standin/page_event").status, 405);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

    const auto events = standin().pageEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "loaded");
    EXPECT_EQ(events[0].host, "pellar.ruvotessro.com");
    EXPECT_EQ(events[0].body, nlohmann::json({{"event", "loaded"}, {"page", "join"}}));
    EXPECT_EQ(events[1].event, "join-sent");
    EXPECT_EQ(events[1].host, orgs::kAcmeDomain);
    for (const auto& event : events) {
        EXPECT_GE(event.timeMs, before) << event.event;
        EXPECT_LE(event.timeMs, after) << event.event;
    }
    EXPECT_LE(events[0].timeMs, events[1].timeMs);

    // The event arrived earlier, so this shows that the wait also finds what is already recorded
    // and does not insist on a new one.
    const auto joinSent = standin().waitForPageEvent("join-sent", 1s);
    ASSERT_TRUE(joinSent);
    EXPECT_EQ(joinSent->body.value("key", ""), "123");
    const auto start = std::chrono::steady_clock::now();
    // When the event does not come, the result is empty, and the check after it makes sure that
    // the full wait was used and the call did not give up early.
    EXPECT_FALSE(standin().waitForPageEvent("never", 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    standin().reset();
    EXPECT_TRUE(standin().pageEvents().empty());
}

TEST_F(StandinServiceTest, outageRefusesConnectionsUntilItEndsOnTheSamePort) {
    const std::string url = "https://pellar.ruvotessro.com/join";
    // One handle, so its connection is kept open across the outage's start.
    std::unique_ptr<CURL, CurlDeleter> kept(curl_easy_init());
    std::string ignored;
    curl_easy_setopt(kept.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(kept.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(kept.get(), CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(kept.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(kept.get(), CURLOPT_WRITEDATA, &ignored);
    // This first request leaves an open connection in the handle. Without it, the later check on
    // this handle would only repeat the refused new connection.
    ASSERT_EQ(curl_easy_perform(kept.get()), CURLE_OK);

    // From here on the checks are EXPECT ones, so a failed check does not end the test before the
    // outage is lifted again. The outage would otherwise carry over into later tests.
    standin().setOutage(true);
    const auto refused = fetch(url);
    // This code means the connection itself was not made, so the port is closed during the outage
    // and not merely silent or answering with an error.
    EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT) << describe(refused);
    EXPECT_LT(refused.elapsed, 2000ms) << "a refused connection fails at once";
    EXPECT_NE(curl_easy_perform(kept.get()), CURLE_OK)
        << "a connection open from before the outage is not answered either";
    EXPECT_NO_THROW(standin().requests()) << "the control port stays up";
    EXPECT_NO_THROW(standin().setOutage(true)) << "a second start changes nothing";

    const auto ending = std::chrono::steady_clock::now();
    standin().setOutage(false);
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
    // Sent straight after the call with no retry, so setOutage(false) has to return only once the
    // port accepts connections again.
    const auto served = fetch(url);
    EXPECT_EQ(served.code, CURLE_OK) << describe(served);
    EXPECT_EQ(served.status, 200);
    // The handle that failed during the outage works again without being rebuilt, because libcurl
    // simply opens a new connection.
    EXPECT_EQ(curl_easy_perform(kept.get()), CURLE_OK);
    EXPECT_NO_THROW(standin().setOutage(false));
}

// A second stand-in beside the world's own, on other ports and with the
// world's certificate, for options the world's one was not started with.
class SecondStandin {
public:
    // Both ports are fixed, so only one SecondStandin can run at a time, and they must stay
    // different from the ports of the world's own service.
    static constexpr int kPort = 9443;
    static constexpr int kControlPort = 9091;

    // Starts the process and then waits until its control port answers, so a test can send
    // requests as soon as the object exists. The given options go after the standard arguments.
    explicit SecondStandin(std::vector<std::string> options) {
        const std::string world = TestWorld::directory();
        std::vector<std::string> arguments = {RUVO_BINARY_DIR
                                              "/tools/standin-service/ruvo-standin-service",
                                              "--cert",
                                              world + "/server.pem",
                                              "--key",
                                              world + "/server.key",
                                              "--port",
                                              std::to_string(kPort),
                                              "--control-port",
                                              std::to_string(kControlPort)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // The pointers lead into the strings held by the arguments vector, so that vector must be
        // complete before this loop and stay alive until the spawn. The list ends with a null
        // pointer, as exec requires.
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // posix_spawn returns an error number directly and searches no PATH, hence the full path
        // above. The pid is not reliable after a failure, so it is set back to -1, which started()
        // and the destructor both check.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const StandinService control("http://127.0.0.1:" + std::to_string(kControlPort));
        // Polls the control port with a harmless read, up to 250 times at 20 ms apart, or about
        // five seconds. A refused connection throws, and that is taken to mean that the service is
        // not ready yet.
        for (int attempt = 0; attempt < 250; ++attempt) {
            try {
                control.pageEvents();
                return;
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    ~SecondStandin() {
        // The guard matters because kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting after the signal reaps the child and ensures that it has gone, and its ports
            // with it, before another instance can be started.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Copies are ruled out because two objects with the same pid would both signal and wait for
    // one process.
    SecondStandin(const SecondStandin&) = delete;
    SecondStandin& operator=(const SecondStandin&) = delete;

    // Says whether the process was spawned. Whether it became ready is decided by the polling in
    // the constructor.
    bool started() const { return pid_ > 0; }
    // Keeps the usual host name and changes only the port. Certificates are checked against the
    // name alone, so the world's certificate stays valid for this service.
    static std::string url(const std::string& path) {
        return "https://pellar.ruvotessro.com:" + std::to_string(kPort) + path;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(StandinServiceTest, pagesFolderOptionServesEditsAtOnceAndNothingALinkLeadsOutTo) {
    // Both folders are declared before the service, so they are removed after it has stopped and
    // not while it may still be reading them.
    TempFolder outside;
    writeWholeFile(outside / "secret.html", "secret");
    TempFolder pages;
    writeWholeFile(pages / "page.html", "first");
    std::filesystem::create_directories(pages / "sub");
    writeWholeFile(pages / "sub/inner.html", "inner");
    std::filesystem::create_symlink(pages / "page.html", pages / "alias.html");
    std::filesystem::create_symlink(outside / "secret.html", pages / "escape.html");
    std::filesystem::create_directory_symlink(outside.path(), pages / "out");
    SecondStandin second({"--pages", pages.path().string()});
    ASSERT_TRUE(second.started());

    EXPECT_EQ(fetch(SecondStandin::url("/page")).body, "first");
    // The file is rewritten while the service runs. The next answer must hold the new text, so a
    // copy cached from the first request would fail here.
    writeWholeFile(pages / "page.html", "second");
    EXPECT_EQ(fetch(SecondStandin::url("/page")).body, "second");
    EXPECT_EQ(fetch(SecondStandin::url("/sub/inner")).body, "inner");
    EXPECT_EQ(fetch(SecondStandin::url("/alias")).body, "second") << "a link inside is followed";
    // The first two paths lead out of the folder, one by a linked file and one through a linked
    // directory. "/join" is a page of the default folder, and its 404 shows that the option
    // replaces that folder and does not add to it.
    for (const std::string path : {"/escape", "/out/secret", "/join"}) {
        const auto fetched = fetch(SecondStandin::url(path));
        EXPECT_EQ(fetched.status, 404) << path << ": " << describe(fetched);
        // Checks the body as well as the status. The path "/out/secret" contains the word itself,
        // so an error page that repeated the path would also fail.
        EXPECT_EQ(fetched.body.find("secret"), std::string::npos) << path;
    }
}

}  // namespace
