/*
 * Checks when the stored session details are enough for a join page, what address they give, and
 * which texts count as an address at all. JoinPage reads the server, path and token from the
 * SessionDetails singleton, so each parameterised case first passes its Deployment through store()
 * and then asks JoinPage. The address is compared in two forms, the full one and one with the
 * token masked. Parsing is tested apart, on plain texts that need no session details.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "JoinPageAddress.h"
#include "SessionDetails.h"

namespace {

using Text = std::optional<std::string>;

// Optional fields keep an absent value, written {} in the cases, apart from an empty one, written
// "".
struct Deployment {
    Text webServerName;
    Text pathForPellar;
    Text pellarToken;
};

// Sets all three fields, absent ones included, because the singleton would otherwise still hold
// values from the case before.
void store(const Deployment& deployment) {
    auto& session = SessionDetails::getInstance();
    session.setWebServerName(deployment.webServerName);
    session.setPathForPellar(deployment.pathForPellar);
    session.setPellarToken(deployment.pellarToken);
}

struct ConfiguredCase {
    const char* what;
    Deployment deployment;
    bool configured;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const ConfiguredCase& c, std::ostream* out) {
    *out << c.what;
}

class JoinPageConfigured : public testing::TestWithParam<ConfiguredCase> {};

TEST_P(JoinPageConfigured, needsContentOtherThanWhiteSpaceInBothServerAndPath) {
    store(GetParam().deployment);
    EXPECT_EQ(JoinPage::isWebServerConfigured(), GetParam().configured) << GetParam().what;
}

// White space here includes Unicode's: U+00A0, U+3000 and U+2028 count as blank, while U+200B does
// not. In UTF-8 U+00A0 is the two bytes C2 A0, so a lone A0 byte is malformed and counts as
// content. Blanks around or inside other content do not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPageConfigured,
    testing::Values(
        ConfiguredCase{"both present", {"join.example.test", "join", {}}, true},
        ConfiguredCase{"server absent", {{}, "join", {}}, false},
        ConfiguredCase{"path absent", {"join.example.test", {}, {}}, false},
        ConfiguredCase{"server empty", {"", "join", {}}, false},
        ConfiguredCase{"server only blanks and line breaks", {" \t\r\n ", "join", {}}, false},
        ConfiguredCase{"path only line breaks", {"join.example.test", "\n\n", {}}, false},
        ConfiguredCase{
            "server only a no-break and an ideographic space", {"\u00A0\u3000", "join", {}}, false},
        ConfiguredCase{"path only a line separator", {"join.example.test", "\u2028", {}}, false},
        ConfiguredCase{"server padded with blanks", {"  join.example.test\n", "join", {}}, true},
        ConfiguredCase{"server with a blank inside", {"join example.test", "join", {}}, true},
        ConfiguredCase{"a zero-width space is not white space", {"\u200B", "join", {}}, true},
        ConfiguredCase{"a stray byte is content", {"\xA0", "join", {}}, true},
        ConfiguredCase{"the token plays no part", {"join.example.test", "join", ""}, true}));

struct AddressCase {
    const char* what;
    Deployment deployment;
    const char* address;
    const char* redacted;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.what;
}

class JoinPageAddressText : public testing::TestWithParam<AddressCase> {};

// Nothing is trimmed or escaped on the way: the path "/join " after the fixed slash gives "//join
// ", with its trailing blank kept.
TEST_P(JoinPageAddressText, joinsTheFivePiecesUnchangedAndMasksTheToken) {
    store(GetParam().deployment);
    EXPECT_EQ(JoinPage::address(), GetParam().address) << GetParam().what;
    EXPECT_EQ(JoinPage::redactedAddress(), GetParam().redacted) << GetParam().what;
}

// An empty token adds no query, just like an absent one. Masking covers the server and path values
// but not the fixed texts: with the token "k", replacing it throughout the finished address would
// also break the name "pellar_token" into "pellar_to<redacted>en".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinPageAddressText,
    testing::Values(AddressCase{"no token",
                                {"join.example.test", "join", {}},
                                "https://join.example.test/join",
                                "https://join.example.test/join"},
                    AddressCase{"empty token",
                                {"join.example.test", "join", ""},
                                "https://join.example.test/join",
                                "https://join.example.test/join"},
                    AddressCase{"token appended as stored",
                                {"join.example.test", "pellar/join", "a b&c=d"},
                                "https://join.example.test/pellar/join?pellar_token=a b&c=d",
                                "https://join.example.test/pellar/join?pellar_token=<redacted>"},
                    AddressCase{"nothing trimmed",
                                {" join.example.test\n", "/join ", "tok"},
                                "https:// join.example.test\n//join ?pellar_token=tok",
                                "https:// join.example.test\n//join ?pellar_token=<redacted>"},
                    AddressCase{"absent server and path read as empty",
                                {{}, {}, "tok"},
                                "https:///?pellar_token=tok",
                                "https:///?pellar_token=<redacted>"},
                    AddressCase{"token repeated in the path is masked there too",
                                {"join.example.test", "s3cr3t", "s3cr3t"},
                                "https://join.example.test/s3cr3t?pellar_token=s3cr3t",
                                "https://join.example.test/<redacted>?pellar_token=<redacted>"},
                    AddressCase{"a short token leaves the fixed texts alone",
                                {"join.example.test", "p", "k"},
                                "https://join.example.test/p?pellar_token=k",
                                "https://join.example.test/p?pellar_token=<redacted>"}));

// The address is built without escaping, so a stored token such as "a b" gives a text that is
// refused here, while "a%20b" is accepted. An incomplete escape, a raw non-ASCII letter, angle
// brackets, a missing scheme and an empty text are refused as well.
TEST(JoinPageAddressParsing, refusesWhatAnAddressCannotHoldInsteadOfEscapingIt) {
    EXPECT_TRUE(JoinPage::isParsableAddress("https://join.example.test/join?pellar_token=a%20b"));
    EXPECT_TRUE(JoinPage::isParsableAddress("https://join.example.test:8443/p/q?x=1&y=%7E#f"));
    for (const char* text :
         {"https://join example.test/join", "https://join.example.test/jo in",
          "https://join.example.test/join?pellar_token=a b", "https://join.example.test\n/join",
          "https://join.example.test/%zz", "https://join.example.test/\u00e9",
          "https://join.example.test/<x>", "join.example.test/join", ""}) {
        EXPECT_FALSE(JoinPage::isParsableAddress(text)) << text;
    }
}

}  // namespace
