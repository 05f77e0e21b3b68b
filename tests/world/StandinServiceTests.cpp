// The test world as any client sees it: plain libcurl with its defaults, so
// the world's host names, trust store and stand-in answers are what a real
// client of the service would meet.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DataCentres.h"
#include "Files.h"
#include "StandinService.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace orgs = StandinOrganisations;

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string contentType;
    std::vector<std::string> headerLines;
    std::chrono::milliseconds elapsed{0};

    bool hasHeaderLine(const std::string& line) const {
        for (const auto& received : headerLines) {
            if (received == line) {
                return true;
            }
        }
        return false;
    }
};

struct FetchOptions {
    std::optional<std::string> caFile{};
    std::optional<std::string> postBody{};
    std::vector<std::string> headers{};
};

size_t collectBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    static_cast<std::vector<std::string>*>(out)->push_back(std::move(line));
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request with libcurl's defaults: verification on, the system bundle.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& header : options.headers) {
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    }
    Fetched fetched;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &fetched.headerLines);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    if (options.caFile) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.caFile->c_str());
    }
    if (options.postBody) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, options.postBody->c_str());
    }
    const auto start = std::chrono::steady_clock::now();
    fetched.code = curl_easy_perform(curl.get());
    fetched.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    const char* contentType = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &contentType);
    fetched.contentType = contentType ? contentType : "";
    return fetched;
}

std::string describe(const Fetched& fetched) {
    return std::string("curl: ") + curl_easy_strerror(fetched.code) + ", status " +
           std::to_string(fetched.status) + ", body: " + fetched.body;
}

class StandinServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        standin_.emplace(StandinService::fromEnvironment());
        standin_->reset();
    }

    const StandinService& standin() const { return *standin_; }

private:
    std::optional<StandinService> standin_;
};

TEST_F(StandinServiceTest, everyWorldHostReachesTheStandinAndIsTrusted) {
    auto hosts = DataCentres::allHosts();
    const auto developmentDomain = DataCentres::developmentDomain();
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
    EXPECT_EQ(asked, hosts);
}

TEST_F(StandinServiceTest, aNameOutsideTheWorldDoesNotResolve) {
    const auto fetched = fetch("https://www.example.com/");
    EXPECT_NE(fetched.code, CURLE_OK);
    EXPECT_EQ(fetched.status, 0);
}

TEST_F(StandinServiceTest, untrustedHostIsRefusedWhileItsOwnCaWouldAcceptIt) {
    const std::string url = "https://" + TestWorld::untrustedHost() + "/world/untrusted";
    standin().script({.path = "/world/untrusted", .body = "sound certificate"});

    const auto refused = fetch(url);
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << describe(refused);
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
    std::string bytes("disk\0image\xff\x01", 12);
    for (int i = 0; i < 1000; ++i) {
        bytes += static_cast<char>(i % 256);
    }
    writeWholeFile(folder / "image.dmg", bytes);
    standin().script({.path = "/agent/RuvoMac.dmg", .bodyFile = (folder / "image.dmg").string()});

    const auto fetched = fetch("https://pellar.ruvotessro.com/agent/RuvoMac.dmg");
    ASSERT_EQ(fetched.code, CURLE_OK) << describe(fetched);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.contentType, "application/octet-stream");
    EXPECT_TRUE(fetched.body == bytes)
        << "received " << fetched.body.size() << " bytes of " << bytes.size();
}

TEST_F(StandinServiceTest, scriptsMatchHostAndMethodWithTheNewestFirst) {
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

    standin().script({.path = "/world/match", .status = 204});
    EXPECT_EQ(fetch("https://pellar-eu.ruvotessro.com/world/match").status, 204);
}

TEST_F(StandinServiceTest, limitedScriptGivesWayToTheBuiltInAnswerAndResetClearsScripts) {
    const std::string url =
        "https://pellar.ruvotessro.com/api/v2/service_domain?src=rs&pellar_token=" +
        std::string(orgs::kAcmeToken);
    standin().script({.path = "/api/v2/service_domain", .status = 500, .times = 2});

    EXPECT_EQ(fetch(url).status, 500);
    EXPECT_EQ(fetch(url).status, 500);
    EXPECT_EQ(fetch(url).status, 200);

    standin().script({.path = "/api/v2/service_domain", .status = 502});
    EXPECT_EQ(fetch(url).status, 502);
    standin().reset();
    EXPECT_EQ(fetch(url).status, 200);
    EXPECT_EQ(standin().requests().size(), 1u) << "reset also empties the request log";
}

TEST_F(StandinServiceTest, delayHoldsTheAnswerBack) {
    standin().script({.path = "/world/slow", .body = "late", .delay = 600ms});

    const auto fetched = fetch("https://pellar-au.ruvotessro.com/world/slow");
    ASSERT_EQ(fetched.code, CURLE_OK) << describe(fetched);
    EXPECT_EQ(fetched.body, "late");
    EXPECT_GE(fetched.elapsed, 600ms);
    EXPECT_LT(fetched.elapsed, 5000ms);
}

TEST_F(StandinServiceTest, dropClosesTheConnectionWithoutAnAnswerAndServingGoesOn) {
    standin().script({.path = "/world/drop", .drop = true, .times = 1});

    const auto dropped = fetch("https://pellar-sg.ruvotessro.com/world/drop");
    EXPECT_TRUE(dropped.code == CURLE_GOT_NOTHING || dropped.code == CURLE_RECV_ERROR ||
                dropped.code == CURLE_SSL_CONNECT_ERROR)
        << describe(dropped);
    EXPECT_EQ(dropped.status, 0);
    EXPECT_TRUE(dropped.headerLines.empty());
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
    fetch("https://pellar.ruvotessro.com/world/port",
          {.headers = {"Host: pellar-ca.ruvotessro.com:443"}});

    const auto requests = standin().requests();
    ASSERT_EQ(requests.size(), 3u);

    const auto& check = requests[0];
    EXPECT_EQ(check.host, "pellar-jp.ruvotessro.com");
    EXPECT_EQ(check.method, "GET");
    EXPECT_EQ(check.path, "/api/v2/agent/check_update");
    EXPECT_EQ(check.query, "agent_version=1.2.3&agent=mac%20arm64");
    EXPECT_EQ(check.target, "/api/v2/agent/check_update?agent_version=1.2.3&agent=mac%20arm64");
    EXPECT_EQ(check.queryValue("agent"), "mac arm64");
    EXPECT_EQ(check.header("user-agent"), "WorldTest/1");
    EXPECT_FALSE(check.header("REMOTE_ADDR")) << "only headers the client sent are logged";

    const auto& form = requests[1];
    EXPECT_EQ(form.host, std::string(orgs::kAcmeDomain));
    EXPECT_EQ(form.method, "POST");
    EXPECT_EQ(form.query, "");
    EXPECT_EQ(form.body, "key=value&other=1");

    EXPECT_EQ(requests[2].host, "pellar-ca.ruvotessro.com") << "the Host header, without port";
    EXPECT_LE(requests[0].timeMs, requests[2].timeMs);
}

TEST_F(StandinServiceTest, serviceDomainAnswersFromTheOrganisationsTable) {
    struct Case {
        std::string host;
        std::string query;
        long status;
        std::optional<std::string> serviceDomain;
        std::string errorCode;
    };
    const std::string acme(orgs::kAcmeToken);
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
        const auto body = nlohmann::json::parse(fetched.body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << url << ": " << fetched.body;
        if (c.serviceDomain) {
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
    ASSERT_EQ(standin().requests().size(), 2u);

    const auto log = readWholeFile(TestWorld::directory() + "/service.log");
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_NE(log.find("/join/page?pellar_token=<redacted>&lang=en"), std::string::npos) << log;
}

TEST_F(StandinServiceTest, malformedScriptIsRefusedWithTheReason) {
    try {
        standin().script({.path = "api/v2/service_domain"});
        FAIL() << "a path without its leading slash was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"path\""), std::string::npos) << e.what();
    }
}

}  // namespace
