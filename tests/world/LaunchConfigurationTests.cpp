#include <gtest/gtest.h>

#include "FreshProcess.h"
#include "LogCapture.h"
#include "Preferences.h"
#include "SessionDetails.h"
#include "StandinService.h"
#include "TempFolder.h"
#include "TestServices.h"
#include "Utils.h"

namespace {

using namespace std::chrono_literals;
namespace orgs = StandinOrganisations;

// The two parts join as adjacent string literals, so the macro has to expand to a quoted literal.
const std::string kComHost = "pellar." RUVO_VENDOR_DOMAIN;

// Holds copies of what one launch left behind, so the tests can check it after the preferences and
// the log capture are gone.
struct Outcome {
    std::optional<std::string> webServerName;
    std::optional<std::string> customDomainEnabled;
    std::string log;
};

// Gives each test a throwaway folder for every preference file and for the home folder, so
// settings on the machine cannot affect the result.
class LaunchConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        service.emplace(StandinService::fromEnvironment());
        service->reset();
    }

    // Reads the launch configuration given as launch arguments, as the
    // application does at start-up.
    Outcome launch(std::vector<std::string> arguments) {
        platform::PreferenceLayers layers;
        // Nothing is written to the managed, user and system paths here, so the launch arguments
        // are the only settings these tests supply.
        layers.managed = temp / "managed/managed.plist";
        layers.arguments = std::move(arguments);
        layers.user = temp / "home/.config/app.plist";
        layers.system = temp / "xdg/app.plist";
        TestServices own;
        own.preferences = platform::Preferences::create(layers);
        // Starts before the parser runs, since the tests look for lines logged during the request.
        LogCapture log;
        // Parsing also sends the request for the custom domain and waits for its answer; the
        // session can therefore be read on the next line.
        Utils::parseCommandLineArgs(own.services());
        auto& session = SessionDetails::getInstance();
        return {session.webServerName(), session.customDomainEnabled(), log.text()};
    }

    // Made in SetUp, so that outside the world the tests skip.
    std::optional<StandinService> service;
    // Must come before home, which is built from a path inside it.
    TempFolder temp;
    ScopedHome home{temp / "home"};
};

}  // namespace

TEST_F(LaunchConfiguration, aCustomDomainReplacesTheDataCentreHost) {
    runInFreshProcess([&] {
        const auto outcome = launch({"-DC", "com", "-PellarToken", std::string(orgs::kAcmeToken)});
        EXPECT_EQ(outcome.webServerName, std::string(orgs::kAcmeDomain));
        EXPECT_EQ(outcome.customDomainEnabled, "true");
        // Only the server name in use is replaced. The static and the plist name keep the data
        // centre's host, so the original is not lost.
        EXPECT_EQ(SessionDetails::getInstance().staticWebServerName(), kComHost);
        EXPECT_EQ(SessionDetails::getInstance().plistWebServerName(), kComHost);

        const auto requests = service->requestsTo("/api/v2/service_domain");
        ASSERT_EQ(requests.size(), 1u);
        // The question has to go to the data centre's host, because the custom domain is not known
        // until this answer arrives.
        EXPECT_EQ(requests[0].host, kComHost);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].query, "src=rs&pellar_token=" + std::string(orgs::kAcmeToken));
        EXPECT_NE(outcome.log.find("Utils::getCustomDomain : Status code : 200"), std::string::npos)
            << outcome.log;
        // The token travels in the query, so the log is searched for it to make sure that the
        // logged address does not give it away.
        EXPECT_EQ(outcome.log.find(orgs::kAcmeToken), std::string::npos) << outcome.log;
    });
}

TEST_F(LaunchConfiguration, aCustomDomainEqualToTheDataCentreHostKeepsTheFlagOff) {
    runInFreshProcess([&] {
        const auto outcome =
            launch({"-DC", "com", "-PellarToken", std::string(orgs::kSameHostToken)});
        // The service answers with the very host that was asked. The name alone would look the
        // same either way, so the flag is what tells that this does not count as a custom domain.
        EXPECT_EQ(outcome.webServerName, kComHost);
        EXPECT_EQ(outcome.customDomainEnabled, "false");
    });
}

TEST_F(LaunchConfiguration, theTokenIsPercentEncodedInTheAddressAndRedactedInTheLog) {
    runInFreshProcess([&] {
        const auto outcome = launch({"-DC", "com", "-PellarToken", std::string(orgs::kBlankToken)});
        EXPECT_EQ(outcome.webServerName, std::string(orgs::kBlankTokenDomain));
        const auto requests = service->requestsTo("/api/v2/service_domain");
        ASSERT_EQ(requests.size(), 1u);
        // Each blank in the token becomes %20; sent raw, it would break the request line.
        EXPECT_EQ(requests[0].query, "src=rs&pellar_token=vandelay%20token%201");
        // Searching for the first word only catches the token both as given and percent-encoded,
        // since encoding leaves that word unchanged.
        EXPECT_EQ(outcome.log.find("vandelay"), std::string::npos) << outcome.log;
        EXPECT_NE(outcome.log.find("Utils::getCustomDomain : Requesting URL : https://" + kComHost +
                                   "/api/v2/service_domain?src=rs&pellar_token=<redacted>"),
                  std::string::npos)
            << outcome.log;
    });
}

TEST_F(LaunchConfiguration, unusableAnswersLeaveTheDataCentreHost) {
    // Each answer fails for one reason: not JSON, the domain missing, at the wrong level or empty,
    // a string in place of the object, a name with a path, a user or a port, an error status, or
    // no answer at all. The 404 carries a well-formed domain, so it shows that the status is
    // checked and not just the body.
    const ScriptedAnswer answers[] = {
        {.path = "/api/v2/service_domain", .status = 200, .body = "this is not JSON"},
        {.path = "/api/v2/service_domain", .status = 200, .body = R"({"service_domain":"x.test"})"},
        {.path = "/api/v2/service_domain", .status = 200, .body = R"({"representation":{}})"},
        {.path = "/api/v2/service_domain",
         .status = 200,
         .body = R"({"representation":{"service_domain":""}})"},
        {.path = "/api/v2/service_domain",
         .status = 200,
         .body = R"({"representation":"help.acme-support.test"})"},
        // A custom domain must be a plain host name, or it would reshape
        // every later address.
        {.path = "/api/v2/service_domain",
         .status = 200,
         .body = R"({"representation":{"service_domain":"evil.test/agent?x="}})"},
        {.path = "/api/v2/service_domain",
         .status = 200,
         .body = R"({"representation":{"service_domain":"user@evil.test"}})"},
        {.path = "/api/v2/service_domain",
         .status = 200,
         .body = R"({"representation":{"service_domain":"evil.test:8443"}})"},
        {.path = "/api/v2/service_domain",
         .status = 404,
         .body = R"({"representation":{"service_domain":"help.acme-support.test"}})"},
        {.path = "/api/v2/service_domain", .status = 500, .body = ""},
        {.path = "/api/v2/service_domain", .drop = true},
    };
    for (const auto& answer : answers) {
        // The rows have no names, so the trace is put together from the status, the body and
        // whether the connection was dropped.
        SCOPED_TRACE("status " + std::to_string(answer.status) + " body '" + answer.body + "'" +
                     (answer.drop ? " dropped" : ""));
        service->reset();
        // Scripted before the fresh process starts, because the request is sent as soon as the
        // launch arguments are parsed.
        service->script(answer);
        runInFreshProcess([&] {
            const auto outcome =
                launch({"-DC", "com", "-PellarToken", std::string(orgs::kAcmeToken)});
            EXPECT_EQ(outcome.webServerName, kComHost);
            EXPECT_EQ(outcome.customDomainEnabled, "false");
            // The request must have been made, or an unchanged host would prove nothing, and made
            // only once, so a bad answer is not asked for again.
            EXPECT_EQ(service->requestsTo("/api/v2/service_domain").size(), 1u);
        });
    }
}

TEST_F(LaunchConfiguration, aServerThatCannotBeReachedIsLoggedAndChangesNothing) {
    // "offline" names a developer host that resolves to an address where
    // nothing listens; "nowhere" does not resolve at all.
    for (const char* dc : {"offline", "nowhere"}) {
        SCOPED_TRACE(dc);
        runInFreshProcess([&] {
            const auto outcome = launch({"-DC", dc, "-PellarToken", std::string(orgs::kAcmeToken)});
            // A data centre name other than a known one such as "com" becomes a label under the
            // developer domain, so "nowhere" gives "nowhere." followed by RUVO_DEV_DOMAIN.
            const std::string host = std::string(dc) + "." RUVO_DEV_DOMAIN;
            EXPECT_EQ(outcome.webServerName, host);
            EXPECT_EQ(outcome.customDomainEnabled, "false");
            EXPECT_NE(outcome.log.find("Utils::getCustomDomain : Check Update failed : "),
                      std::string::npos)
                << outcome.log;
            // 0 stands for no HTTP answer at all, which sets this apart from a server that replied
            // with an error.
            EXPECT_NE(outcome.log.find("Utils::getCustomDomain : Status code : 0"),
                      std::string::npos)
                << outcome.log;
            // The failure line is written on a different path from the success line, so it is
            // checked for the token separately.
            EXPECT_EQ(outcome.log.find(orgs::kAcmeToken), std::string::npos) << outcome.log;
        });
    }
}

TEST_F(LaunchConfiguration, aCertificateFromAnUntrustedAuthorityIsRefused) {
    runInFreshProcess([&] {
        const auto outcome =
            launch({"-DC", "untrusted", "-PellarToken", std::string(orgs::kAcmeToken)});
        // The host from -DC stays in place although its certificate was refused; a failed lookup
        // does not clear the server name.
        EXPECT_EQ(outcome.webServerName, TestWorld::untrustedHost());
        EXPECT_EQ(outcome.customDomainEnabled, "false");
        EXPECT_NE(outcome.log.find("Check Update failed"), std::string::npos) << outcome.log;
        // The handshake failed, so no request reached the service.
        EXPECT_TRUE(service->requestsTo("/api/v2/service_domain").empty());
    });
}

TEST_F(LaunchConfiguration, withoutDataCentreTheRequestHasNoServerAndFails) {
    runInFreshProcess([&] {
        const auto outcome = launch({"-PellarToken", std::string(orgs::kAcmeToken)});
        // Without -DC there is no host to fall back on, so the name stays unset and is not an
        // empty string.
        EXPECT_EQ(outcome.webServerName, std::nullopt);
        // The flag is still written as "false", so it has a definite value even when the request
        // could not be sent.
        EXPECT_EQ(outcome.customDomainEnabled, "false");
        EXPECT_NE(outcome.log.find("Check Update failed"), std::string::npos) << outcome.log;
        // Looks at every path and not just service_domain, so a request sent to some default
        // server would be noticed too.
        EXPECT_TRUE(service->requests().empty());
    });
}
