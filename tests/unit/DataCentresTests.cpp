/*
 * Checks how a data centre code becomes a web server name, from the lookup table up to the
 * session. A code in the table gives a host under the vendor domain, and other text is put
 * unchanged before the developer domain. The last test goes through ApiHandler and reads the
 * result back from the SessionDetails singleton, whose values stay set after the test.
 */
#include <gtest/gtest.h>

#include <set>

#include "ApiHandler.h"
#include "DataCentres.h"
#include "LogCapture.h"
#include "SessionDetails.h"
#include "Utils.h"

namespace {

// Both domains come from build definitions, so the expected hosts follow the build's
// configuration.
const std::string kVendor = RUVO_VENDOR_DOMAIN;
const std::string kDev = RUVO_DEV_DOMAIN;

struct Resolution {
    std::string code;
    std::string host;
};

}  // namespace

TEST(DataCentres, codesResolveToHostsThatFollowTheRegionRelations) {
    // A bare stage name and its "_com" form share a host, as "pre" and "pre_com" do. "eu " with a
    // blank is not "eu", so it becomes "eu ." before the developer domain.
    const Resolution cases[] = {
        {"com", "pellar." + kVendor},
        {"eu", "pellar-eu." + kVendor},
        {"sg", "pellar-sg." + kVendor},
        {"inec", "pellar-inec." + kVendor},
        {"pre", "prepellar." + kVendor},
        {"pre_com", "prepellar." + kVendor},
        {"pre_eu", "prepellar-eu." + kVendor},
        {"pre_inec", "prepellar-inec." + kVendor},
        {"stage", "stagepellar." + kVendor},
        {"stage_com", "stagepellar." + kVendor},
        {"lab", "pellarlab." + kVendor},
        {"lab_com", "pellarlab." + kVendor},
        {"lab_in", "pellar-inlab." + kVendor},
        // Lookup is exact and case-sensitive: anything else names a
        // developer's machine.
        {"COM", "COM." + kDev},
        {"myhost", "myhost." + kDev},
        {"eu ", "eu ." + kDev},
        {"", "." + kDev},
    };
    for (const auto& [code, host] : cases) {
        EXPECT_EQ(Utils::findWebserverNameWithDCName(code), host) << "code '" << code << "'";
    }
}

// Three pairs share a host: pre with pre_com, stage with stage_com and lab with lab_com. That
// leaves 30 - 3 = 27 distinct hosts.
TEST(DataCentres, tableHoldsThirtyCodesOverTheirDistinctHosts) {
    const char* codes[] = {"com",    "eu",      "in",        "jp",     "au",      "cn",
                           "uk",     "ca",      "sa",        "ae",     "inec",    "sg",
                           "pre",    "pre_com", "pre_eu",    "pre_in", "pre_jp",  "pre_au",
                           "pre_cn", "pre_uk",  "pre_ca",    "pre_sa", "pre_ae",  "pre_inec",
                           "pre_sg", "stage",   "stage_com", "lab",    "lab_com", "lab_in"};
    std::set<std::string> hosts;
    for (const char* code : codes) {
        auto host = DataCentres::hostForCode(code);
        ASSERT_TRUE(host) << code;
        hosts.insert(*host);
    }
    const auto all = DataCentres::allHosts();
    EXPECT_EQ(hosts, std::set<std::string>(all.begin(), all.end()));
    // The set comparison above hides duplicates, so the size of the plain list is compared as
    // well.
    EXPECT_EQ(all.size(), hosts.size()) << "allHosts lists a host twice";
    EXPECT_EQ(hosts.size(), 27u);
    EXPECT_EQ(DataCentres::defaultWebServer(), *DataCentres::hostForCode("com"));
}

TEST(DataCentres, lookupLogsTheCodeAndItsServer) {
    LogCapture log;
    Utils::findWebserverNameWithDCName("eu");
    Utils::findWebserverNameWithDCName("");
    const auto lines = log.messages();
    // Two lookups give three lines because the empty code logs a warning and is then still
    // resolved. The assertion guards the indexing below.
    ASSERT_EQ(lines.size(), 3u) << log.text();
    EXPECT_EQ(lines[0],
              "Utils::findWebserverNameWithDCName  Dc = eu , WebServerName = pellar-eu." + kVendor);
    EXPECT_EQ(lines[1], "Utils::findWebserverNameWithDCName : *** DcName is nil or empty.");
    EXPECT_EQ(lines[2], "Utils::findWebserverNameWithDCName  Dc =  , WebServerName = ." + kDev);
}

TEST(DataCentres, joinSwitchStoresTheCodeUnchangedAndItsServer) {
    auto& session = SessionDetails::getInstance();
    // An unknown code comes first and a known one second, so the second switch must replace both
    // stored values.
    ApiHandler::getInstance().findServerNameUsingDC("myhost");
    EXPECT_EQ(session.dcName(), "myhost");
    EXPECT_EQ(session.webServerName(), "myhost." + kDev);
    ApiHandler::getInstance().findServerNameUsingDC("pre_in");
    EXPECT_EQ(session.dcName(), "pre_in");
    EXPECT_EQ(session.webServerName(), "prepellar-in." + kVendor);
}
