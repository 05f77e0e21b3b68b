/*
 * Checks, row by row, which page navigations NavigationPolicy::decide() lets through, cancels or
 * hands to the desktop, and which text NavigationPolicy::schemeOf() takes for a URL scheme. A
 * PolicyCase holds the arguments of one decide() call and the expected Decision; a single TEST_P
 * body runs it, and two tables supply the rows. The first table covers reloads and main-frame
 * script, where an address has to qualify to be allowed; the second covers the remaining
 * navigations, which are allowed unless a rule speaks against them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "NavigationPolicy.h"

namespace {

using NavigationPolicy::Decision;
using NavigationPolicy::NavigationType;
using Text = std::optional<std::string>;

const char* name(Decision decision) {
    switch (decision) {
        case Decision::Allow:
            return "allow";
        case Decision::Cancel:
            return "cancel";
        case Decision::OpenOnDesktopAndCancel:
            return "open on the desktop, then cancel";
    }
    return "?";
}

}  // namespace

namespace NavigationPolicy {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Decision; inside the unnamed namespace it would not be found and a failure would show a raw
// value.
void PrintTo(Decision decision, std::ostream* out) {
    *out << name(decision);
}
}  // namespace NavigationPolicy

namespace {

constexpr const char* kServer = "join.example.test";

// Stays an aggregate: rows are brace-initialised in member order, and a row that ends early takes
// the defaults of the last two members.
struct PolicyCase {
    const char* what;
    NavigationType type;
    bool mainFrame;
    Text url;
    Decision expected;
    bool configured = true;
    Text webServerName = kServer;
};

void PrintTo(const PolicyCase& c, std::ostream* out) {
    *out << c.what;
}

class NavigationDecision : public testing::TestWithParam<PolicyCase> {};

// The what text is streamed into the failure, since the test's own name carries just the row's
// index.
TEST_P(NavigationDecision, followsTheGroupOfTheAction) {
    const auto& c = GetParam();
    EXPECT_EQ(NavigationPolicy::decide({c.type, c.mainFrame, c.url}, c.configured, c.webServerName),
              c.expected)
        << c.what;
}

const std::string kJoin = std::string("https://") + kServer + "/join?pellar_token=t";
const std::string kNoInternet =
    "file:///opt/Ruvo%20Tessro%20Pellar.app/Contents/Resources/"
    "NoInternetPage.html";
const std::string kMisconfiguration =
    "file:///opt/Ruvo%20Tessro%20Pellar.app/Contents/Resources/MisconfigurationPage.html";
const std::string kDeepLink = "ruvojoin://join?key=123456789";

INSTANTIATE_TEST_SUITE_P(
    ReloadsAndMainFrameScript, NavigationDecision,
    testing::Values(
        PolicyCase{"reload of the join page", NavigationType::Reload, false, kJoin,
                   Decision::Allow},
        PolicyCase{"script to the join page", NavigationType::Other, true, kJoin, Decision::Allow},
        PolicyCase{"reload of a foreign page", NavigationType::Reload, true,
                   "https://elsewhere.test/", Decision::Cancel},
        PolicyCase{"script to a foreign host", NavigationType::Other, true,
                   "https://elsewhere.test/steal", Decision::Cancel},
        PolicyCase{"script to the no-internet page", NavigationType::Other, true, kNoInternet,
                   Decision::Allow},
        PolicyCase{"reload of the misconfiguration page", NavigationType::Reload, true,
                   kMisconfiguration, Decision::Allow},
        PolicyCase{"local page names count anywhere in the address", NavigationType::Other, true,
                   "https://elsewhere.test/NoInternetPage.html", Decision::Allow},
        PolicyCase{"a deep link set by script is cancelled, not handed on", NavigationType::Other,
                   true, kDeepLink, Decision::Cancel},
        PolicyCase{"no address", NavigationType::Reload, true, {}, Decision::Cancel},
        PolicyCase{"server name elsewhere in the address is not the server", NavigationType::Other,
                   true, std::string("https://evil.test/?") + kServer, Decision::Cancel},
        PolicyCase{"server name as part of another host", NavigationType::Other, true,
                   std::string("https://") + kServer + ".evil.test/join", Decision::Cancel},
        PolicyCase{"server name as the user of another host", NavigationType::Other, true,
                   std::string("https://") + kServer + "@evil.test/join", Decision::Cancel},
        PolicyCase{"host compared without case", NavigationType::Other, true,
                   "https://JOIN.EXAMPLE.TEST/join", Decision::Allow},
        PolicyCase{"another port of the server", NavigationType::Other, true,
                   std::string("https://") + kServer + ":8443/join", Decision::Allow},
        PolicyCase{"the join page redirected to plain http", NavigationType::Other, true,
                   std::string("http://") + kServer + "/join?pellar_token=t", Decision::Cancel},
        PolicyCase{"a reload over plain http", NavigationType::Reload, false,
                   std::string("http://") + kServer + "/join", Decision::Cancel},
        PolicyCase{"not configured: the server name does not count", NavigationType::Other, true,
                   kJoin, Decision::Cancel, false},
        PolicyCase{"not configured: local pages still load", NavigationType::Other, true,
                   kMisconfiguration, Decision::Allow, false, std::nullopt},
        PolicyCase{"stored name used untrimmed", NavigationType::Other, true, kJoin,
                   Decision::Cancel, true, std::string(" ") + kServer}));

INSTANTIATE_TEST_SUITE_P(
    EverythingElse, NavigationDecision,
    testing::Values(
        PolicyCase{"link to a foreign host", NavigationType::LinkActivated, true,
                   "https://elsewhere.test/page", Decision::Allow},
        PolicyCase{"link to a foreign host over http", NavigationType::LinkActivated, true,
                   "http://elsewhere.test/page", Decision::Allow},
        PolicyCase{"link to the web server over http", NavigationType::LinkActivated, true,
                   std::string("http://") + kServer + "/join", Decision::Cancel},
        PolicyCase{"form to a foreign host", NavigationType::FormSubmitted, true,
                   "https://elsewhere.test/form", Decision::Allow},
        PolicyCase{"back to a foreign page", NavigationType::BackForward, true,
                   "https://elsewhere.test/", Decision::Allow},
        PolicyCase{"form resubmitted", NavigationType::FormResubmitted, true,
                   "https://elsewhere.test/form", Decision::Allow},
        PolicyCase{"script outside the main frame", NavigationType::Other, false,
                   "https://elsewhere.test/frame", Decision::Allow},
        PolicyCase{"deep link clicked", NavigationType::LinkActivated, true, kDeepLink,
                   Decision::OpenOnDesktopAndCancel},
        PolicyCase{"deep link without slashes", NavigationType::LinkActivated, true,
                   "ruvojoin:123456789", Decision::OpenOnDesktopAndCancel},
        PolicyCase{"deep link from a form", NavigationType::FormSubmitted, false, kDeepLink,
                   Decision::OpenOnDesktopAndCancel},
        PolicyCase{"deep link in capitals is another scheme", NavigationType::LinkActivated, true,
                   "RUVOJOIN://join?key=123456789", Decision::Allow},
        PolicyCase{"a scheme that only starts like it", NavigationType::LinkActivated, true,
                   "ruvojoinx://join", Decision::Allow},
        PolicyCase{"no scheme", NavigationType::LinkActivated, true, "ruvojoin", Decision::Allow},
        PolicyCase{"no address", NavigationType::LinkActivated, true, {}, Decision::Allow},
        PolicyCase{"deep links leave even when not configured", NavigationType::LinkActivated, true,
                   kDeepLink, Decision::OpenOnDesktopAndCancel, false, std::nullopt}));

// The scheme comes back in its original case, so a caller that compares it decides about case
// itself. A text without a valid scheme gives std::nullopt, not an empty string: ":x" has nothing
// before the colon, "1ab" starts with a digit, and a space or a slash may not occur in a scheme.
TEST(NavigationScheme, isTheTextBeforeTheFirstColonWhenItIsAScheme) {
    EXPECT_EQ(NavigationPolicy::schemeOf("RuvoJoin://x"), Text("RuvoJoin"));
    EXPECT_EQ(NavigationPolicy::schemeOf("web+x.y-z:1"), Text("web+x.y-z"));
    EXPECT_EQ(NavigationPolicy::schemeOf(":x"), std::nullopt);
    EXPECT_EQ(NavigationPolicy::schemeOf("1ab:x"), std::nullopt);
    EXPECT_EQ(NavigationPolicy::schemeOf("a b:x"), std::nullopt);
    EXPECT_EQ(NavigationPolicy::schemeOf("/path:x"), std::nullopt);
}

}  // namespace
