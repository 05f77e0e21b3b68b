/*
 * Checks the percent-encoding of query text in two ways: chosen strings with their expected
 * results, and then each byte value by itself. The first shows how characters behave together in a
 * text, the second that no byte is forgotten.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "UrlEncoding.h"

namespace {

using platform::percentEncodeQuery;

struct EncodingCase {
    std::string input;
    std::string expected;
};

class PercentEncodeQuery : public testing::TestWithParam<EncodingCase> {};

TEST_P(PercentEncodeQuery, encodesOnlyWhatAQueryCannotHold) {
    EXPECT_EQ(percentEncodeQuery(GetParam().input), GetParam().expected);
}

// A percent sign is itself escaped, so "100%" becomes "100%25" and text that is already encoded
// would be encoded again. Escaping goes byte by byte: the two UTF-8 bytes of the accented letter
// give "%C3%A9". The last input states its length of 3 to keep the NUL inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncodeQuery,
    testing::Values(EncodingCase{"", ""},
                    EncodingCase{
                        "https://eu.example.test/api/v2/service_domain?src=rs&pellar_token=ab c",
                        "https://eu.example.test/api/v2/service_domain?src=rs&pellar_token=ab%20c"},
                    EncodingCase{"AZaz09-._~!$&'()*+,;=:@/?", "AZaz09-._~!$&'()*+,;=:@/?"},
                    EncodingCase{"100%", "100%25"}, EncodingCase{"a#b", "a%23b"},
                    EncodingCase{"[::1]", "%5B::1%5D"},
                    EncodingCase{"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
                    EncodingCase{"caf\xc3\xa9", "caf%C3%A9"}, EncodingCase{"a\nb\x7f", "a%0Ab%7F"},
                    EncodingCase{std::string("a\0b", 3), "a%00b"}));

// Every one of the 256 byte values, against the set written out by hand.
TEST(PercentEncodeQueryAllBytes, escapesExactlyTheBytesOutsideTheQuerySet) {
    const std::string allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?";
    for (int byte = 0; byte < 256; ++byte) {
        const std::string input(1, static_cast<char>(byte));
        const std::string encoded = percentEncodeQuery(input);
        // The same cast is used for the input and the search, so bytes above 127 compare alike
        // whether char is signed or not.
        if (allowed.find(static_cast<char>(byte)) != std::string::npos) {
            EXPECT_EQ(encoded, input) << "byte " << byte;
        } else {
            // Room for the percent sign, two upper-case hex digits and the terminator: byte 10
            // gives "%0A".
            char expected[4];
            std::snprintf(expected, sizeof expected, "%%%02X", byte);
            EXPECT_EQ(encoded, expected) << "byte " << byte;
        }
    }
}

}  // namespace
