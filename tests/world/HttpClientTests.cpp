// The HTTP client against the stand-in service under the service's real host
// names, trusted only through the system's CA bundle.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Files.h"
#include "HttpClient.h"
#include "StandinService.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace orgs = StandinOrganisations;
using platform::DownloadResult;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;

const std::string kService = "https://pellar.ruvotessro.com";

// Sets nothing but the address; tests that need headers or a longer time-out add them to the
// returned request.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// Gives assertions a readable reason, since a failed request has status 0 and its cause is only in
// the error.
std::string describe(const HttpResponse& response) {
    return "status " + std::to_string(response.status) +
           (response.error ? ", " + response.error->description() : std::string()) +
           ", body: " + response.body;
}

class HttpClientWorldTest : public testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        // Made here and not as a plain member, so that the check for the test world comes before
        // the environment is read.
        standin_.emplace(StandinService::fromEnvironment());
        standin_->reset();
    }

    const StandinService& standin() const { return *standin_; }

    // Downloads land under the cache folder: a throwaway one.
    TempFolder home_;
    // Declared after home_, whose path it takes, and before client_, so the client is destroyed
    // while the throwaway home is still in place.
    ScopedHome scopedHome_{home_.path()};
    std::unique_ptr<HttpClient> client_ = platform::makeCurlHttpClient();

private:
    std::optional<StandinService> standin_;
};

TEST_F(HttpClientWorldTest, trustedServiceAnswersOverHttps) {
    HttpRequest request = get(
        kService + "/api/v2/service_domain?src=rs&pellar_token=" + std::string(orgs::kAcmeToken));
    request.headers.emplace_back("User-Agent", "World Tester 2.0");
    const HttpResponse response = client_->send(request);
    ASSERT_EQ(response.status, 200) << describe(response);
    EXPECT_FALSE(response.error);
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of
    // throwing from the parser.
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    EXPECT_EQ(body.value("/representation/service_domain"_json_pointer, std::string()),
              orgs::kAcmeDomain)
        << response.body;

    // The answer alone does not show what was sent, so the host and the header are checked on the
    // request as the service received it.
    const auto received = standin().waitForRequest("/api/v2/service_domain", 2s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->host, "pellar.ruvotessro.com");
    EXPECT_EQ(received->header("User-Agent"), "World Tester 2.0");
}

TEST_F(HttpClientWorldTest, untrustedCertificateFailsWithoutStatus) {
    // The service would answer this path, so an empty body below means the client gave up and not
    // that there was nothing to fetch.
    standin().script({.path = "/world/untrusted", .body = "must not arrive"});
    const std::string url = "https://" + TestWorld::untrustedHost() + "/world/untrusted";
    const HttpResponse response = client_->send(get(url));
    ASSERT_TRUE(response.error) << describe(response);
    // CURLE_PEER_FAILED_VERIFICATION.
    EXPECT_EQ(response.error->code, 60) << response.error->description();
    EXPECT_EQ(response.error->kind, platform::HttpError::Kind::Tls);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.error->failingUrl, url);
    // The certificate is refused during the TLS handshake, before any HTTP request is sent, so the
    // service has nothing to record.
    EXPECT_TRUE(standin().requestsTo("/world/untrusted").empty());

    // Downloads go through a different call, so the refusal is checked there as well. The callback
    // writes to a local by reference, which makes the wait that follows necessary before the local
    // is read or goes away.
    std::optional<DownloadResult> download;
    client_->download(get(url), [&](DownloadResult result) { download = std::move(result); });
    client_->waitForPendingRequests();
    ASSERT_TRUE(download);
    EXPECT_TRUE(download->error);
    EXPECT_EQ(download->status, 0);
}

// The world has one network, 192.0.2.0/24, with no route beyond it, and no
// name server: an unknown name and another network fail at once.
TEST_F(HttpClientWorldTest, tellsWhyAConnectionCouldNotBeMade) {
    using Kind = platform::HttpError::Kind;
    // The third address uses a host that does resolve and can be reached, but a port on which
    // nothing answers, which sets a refused connection apart from a missing name or route.
    for (const auto& [url, kind] : {
             std::pair{"https://nowhere.pellar.test/", Kind::NameNotFound},
             std::pair{"https://198.51.100.7/", Kind::NoNetwork},
             std::pair{"https://pellar.ruvotessro.com:4431/", Kind::CouldNotConnect},
         }) {
        const HttpResponse response = client_->send(get(url));
        ASSERT_TRUE(response.error) << url << ": " << describe(response);
        EXPECT_EQ(response.error->kind, kind) << url << ": " << response.error->description();
    }
}

TEST_F(HttpClientWorldTest, redirectsStayOnHttps) {
    standin().script({.path = "/world/moved",
                      .status = 302,
                      .headers = {{"Location", kService + "/world/here"}}});
    standin().script({.path = "/world/here", .body = "arrived"});
    standin().script({.path = "/world/downgrade",
                      .status = 302,
                      .headers = {{"Location", "http://pellar.ruvotessro.com/world/here"}}});

    const HttpResponse moved = client_->send(get(kService + "/world/moved"));
    EXPECT_EQ(moved.status, 200) << describe(moved);
    EXPECT_EQ(moved.body, "arrived");
    // The response carries the address that finally answered, not the one that was asked for.
    EXPECT_EQ(moved.url, kService + "/world/here");

    const HttpResponse downgrade = client_->send(get(kService + "/world/downgrade"));
    ASSERT_TRUE(downgrade.error) << describe(downgrade);
    // CURLE_UNSUPPORTED_PROTOCOL: refused before any connection is tried.
    EXPECT_EQ(downgrade.error->code, 1) << downgrade.error->description();
    EXPECT_EQ(downgrade.error->kind, platform::HttpError::Kind::UnsupportedAddress);
    EXPECT_EQ(downgrade.status, 0);
    // The count is 1 because only the https redirect got through; had the downgrade been followed,
    // the same path would have been asked for twice.
    EXPECT_EQ(standin().requestsTo("/world/here").size(), 1u);
}

// Each request is its own session: a cookie set by one answer goes nowhere,
// not even to the redirect that the same answer asks for.
TEST_F(HttpClientWorldTest, cookiesAreNeverSentBack) {
    // Path, host and Secure all match the requests that follow, so a client that kept cookies
    // would be bound to send this one back.
    standin().script({.path = "/world/login",
                      .status = 302,
                      .headers = {{"Set-Cookie", "session=abc; Path=/; Secure"},
                                  {"Location", kService + "/world/after"}}});
    standin().script({.path = "/world/after", .body = "ok"});

    // This one call makes two requests: the login and, through the redirect, /world/after. The
    // next call asks for /world/after directly, which gives the two requests waited for below.
    EXPECT_EQ(client_->send(get(kService + "/world/login")).status, 200);
    EXPECT_EQ(client_->send(get(kService + "/world/after")).status, 200);
    const auto after = standin().waitForRequests("/world/after", 2, 2s);
    ASSERT_EQ(after.size(), 2u);
    for (const auto& request : after) {
        EXPECT_EQ(request.header("Cookie"), std::nullopt);
    }
}

TEST_F(HttpClientWorldTest, downloadOverHttpsDeliversTheBodyFile) {
    TempFolder folder;
    // 3,145,745 bytes: large enough to arrive in many pieces, with 17 extra bytes so that the last
    // piece is not a round size.
    const std::string image(3 * 1024 * 1024 + 17, 'i');
    writeWholeFile(folder / "image.dmg", image);
    standin().script({.path = "/agent/RuvoMac.dmg", .bodyFile = (folder / "image.dmg").string()});

    std::string received;
    long status = 0;
    HttpRequest request = get(kService + "/agent/RuvoMac.dmg");
    request.timeout = 240s;
    // The file is read inside the callback, because it is a temporary one and the test does not
    // count on it afterwards. A failed ASSERT leaves only the lambda; status then stays 0 and the
    // checks after the wait fail too.
    client_->download(request, [&](DownloadResult result) {
        ASSERT_FALSE(result.error) << result.error->description();
        status = result.status;
        received = readWholeFile(result.temporaryFile);
    });
    client_->waitForPendingRequests();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(received.size(), image.size());
    // Compared as a truth value so that a mismatch does not print two bodies of 3 MiB.
    EXPECT_TRUE(received == image);
}

}  // namespace
