/*
 * Pins down the exact text that format() and quotedForLog() produce. The format() cases are rows
 * of a parameterised suite whose one body compares two strings; the quotedForLog() tests cover
 * escaping first, then shortening.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Format.h"

namespace {

using platform::format;

struct FormatCase {
    // Becomes the end of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    // Filled by calling format() while the rows are built, before the test body runs.
    std::string actual;
    std::string expected;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, fillsPlaceholders) {
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

const std::optional<std::string> kAbsentText;

// The rows include the edges: 1LL << 40 needs more than 32 bits, so a narrowed value would show,
// and "%20a", "%2f" and a final "%" stay as they are, since digits after "%" are not read as a
// width.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTest,
    testing::Values(
        FormatCase{"routineAndText", format("%s : Status : %@", {"Utils::getCustomDomain", "ok"}),
                   "Utils::getCustomDomain : Status : ok"},
        FormatCase{"absentTextIsNull", format("Key=%@.", {kAbsentText}), "Key=(null)."},
        FormatCase{"nulloptIsNull", format("%@", {std::nullopt}), "(null)"},
        FormatCase{"nullCharPointerIsNull", format("%s", {static_cast<const char*>(nullptr)}),
                   "(null)"},
        FormatCase{"emptyTextStaysEmpty", format("[%@]", {std::optional<std::string>("")}), "[]"},
        FormatCase{"integers", format("%d %ld %lld %lu %u %i", {-7, 200L, 1LL << 40, 3UL, 4U, 5}),
                   "-7 200 1099511627776 3 4 5"},
        FormatCase{"boolAsNumber", format("%d/%d", {true, false}), "1/0"},
        FormatCase{"doubleShortest", format("%f and %@", {1.5, 0.1}), "1.5 and 0.1"},
        FormatCase{"percentLiteral", format("100%% of %d", {3}), "100% of 3"},
        FormatCase{"missingArgumentsAreNull", format("%s : %@ and %ld", {"R"}),
                   "R : (null) and (null)"},
        FormatCase{"extraArgumentsIgnored", format("%s", {"a", "b"}), "a"},
        FormatCase{"encodedTextIsNotAPlaceholder", format("agent=mac%20arm64&x=%2f&%", {"unused"}),
                   "agent=mac%20arm64&x=%2f&%"},
        FormatCase{"placeholderTextIsNotReparsed", format("%@ %@", {"%@", "b"}), "%@ b"},
        FormatCase{"noPlaceholders", format("plain", {}), "plain"}),
    [](const testing::TestParamInfo<FormatCase>& test) { return std::string(test.param.name); });

}  // namespace

namespace {

using platform::quotedForLog;

TEST(QuotedForLog, escapesWhatWouldBreakTheLineAndKeepsTheRest) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain text, é and 日本", "plain text, é and 日本"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"a\tb\\c", "a\\tb\\\\c"},
        {std::string("nul\0bell\x07"
                     "del\x7f",
                     13),
         "nul\\x00bell\\x07del\\x7f"},
        {"next\xC2\x85line", "next\\xc2\\x85line"},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
        {"broken \xC3 utf-8 \xFF", "broken \xC3 utf-8 \xFF"},
        {"", ""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(quotedForLog(row.text), row.quoted);
    }
}

TEST(QuotedForLog, cutsALongTextAndGivesItsLengthWithoutSplittingACharacter) {
    EXPECT_EQ(quotedForLog("abcdef", 4), "abcd ... (6 bytes)");
    // A text of exactly the limit is not cut and gets no length note.
    EXPECT_EQ(quotedForLog("abcd", 4), "abcd");
    // "é" is two bytes: a cut inside it leaves the whole character out.
    EXPECT_EQ(quotedForLog("abcé", 4), "abc ... (5 bytes)");
    // The limit counts bytes of the source text, not of the escaped result: each newline kept
    // takes two characters in the output.
    std::string escapedLimit;
    for (std::size_t i = 0; i < platform::kQuotedTextLimit; ++i) {
        escapedLimit += "\\n";
    }
    EXPECT_EQ(quotedForLog(std::string(300'000, '\n')), escapedLimit + " ... (300000 bytes)");
}

}  // namespace
