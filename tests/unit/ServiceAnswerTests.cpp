// How the service's flags and addresses are read from its answers.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Format.h"
#include "LogCapture.h"
#include "ServiceAnswer.h"

namespace {

using nlohmann::json;

// A JSON value and the flag it should be read as.
struct TruthCase {
    json value;
    bool truth;
};

class ServiceAnswerTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(ServiceAnswerTruth, readsTheFlag) {
    EXPECT_EQ(ServiceAnswer::truthOf(GetParam().value), GetParam().truth) << GetParam().value;
}

// Numbers are true unless zero. Text is read from the front: blanks, one sign and zeros are passed
// over, and the next character decides, with 1 to 9, t or y in either case meaning true. So "-0t"
// is true, while "+-1" stops at the second sign, "0x1" at the x and " 0.5" at the point. The
// number 0.5 is true although the text is not. Null, arrays and objects are false, even an array
// that is not empty.
INSTANTIATE_TEST_SUITE_P(
    Values, ServiceAnswerTruth,
    ::testing::Values(TruthCase{true, true}, TruthCase{false, false}, TruthCase{1, true},
                      TruthCase{-3, true}, TruthCase{0, false}, TruthCase{0.5, true},
                      TruthCase{0.0, false}, TruthCase{json(18446744073709551615ull), true},
                      TruthCase{"true", true}, TruthCase{"TRUE", true}, TruthCase{"yes", true},
                      TruthCase{"Y", true}, TruthCase{"1", true}, TruthCase{"  \t+0009", true},
                      TruthCase{"-0t", true}, TruthCase{"000", false}, TruthCase{"0", false},
                      TruthCase{"false", false}, TruthCase{"no", false}, TruthCase{"", false},
                      TruthCase{"  ", false}, TruthCase{"+-1", false}, TruthCase{"0x1", false},
                      TruthCase{" 0.5", false}, TruthCase{nullptr, false},
                      TruthCase{json::array({1}), false}, TruthCase{json::object(), false}));

TEST(ServiceAnswer, takesTheRepresentationObjectOnly) {
    const auto representationOf = [](std::string_view body) {
        return ServiceAnswer::representationOf("Test", body);
    };
    // The inner braces hold a string and a value, so nlohmann::json builds an object here, not an
    // array.
    EXPECT_EQ(representationOf(R"({"representation":{"a":1}})"), json({{"a", 1}}));
    EXPECT_EQ(representationOf("{}"), std::nullopt);
    EXPECT_EQ(representationOf(R"({"representation":"text"})"), std::nullopt);
    // The answer itself has to be an object; a representation inside an array is not looked for.
    EXPECT_EQ(representationOf(R"([{"representation":{}}])"), std::nullopt);
    EXPECT_EQ(representationOf("<html>busy</html>"), std::nullopt);
    EXPECT_EQ(representationOf(""), std::nullopt);
}

// Builds an answer exactly depth levels deep: the outer object is one level and the arrays add
// depth - 1. For 64 that is 63 opening and 63 closing brackets. The depth must be at least 1, or
// the subtraction wraps round.
std::string nested(std::size_t depth) {
    return R"({"representation":{"update":true},"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

// Builds a valid answer of exactly size bytes: the head, the filler, and two bytes for the closing
// quote and brace. The size must be at least that of the head plus two.
std::string padded(std::size_t size) {
    const std::string head = R"({"representation":{"update":true},"x":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

// Each limit is tried at its last accepted value and one past it. The fifty thousand levels take
// about 100,000 bytes, well under the size limit, so it is the depth that refuses them. Plain
// broken JSON is discarded too, but without a log line.
TEST(ServiceAnswer, readsAnAnswerPastTheSizeOrDepthLimitAsNotJsonWithOneLineSayingWhich) {
    const struct {
        const char* behaviour;
        std::string body;
        bool read;
        std::string line;
    } cases[] = {
        {"as deep as an answer may be", nested(ServiceAnswer::kMaximumDepth), true, ""},
        {"one level deeper", nested(ServiceAnswer::kMaximumDepth + 1), false,
         "Test : The answer nests deeper than 64 levels; it is read as not JSON"},
        {"fifty thousand levels", nested(50'000), false,
         "Test : The answer nests deeper than 64 levels; it is read as not JSON"},
        {"as large as an answer may be", padded(ServiceAnswer::kMaximumBytes), true, ""},
        {"one byte larger", padded(ServiceAnswer::kMaximumBytes + 1), false,
         "Test : The answer is larger than 1048576 bytes; it is read as not JSON"},
        {"not JSON at all", "{\"representation\":", false, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.behaviour);
        LogCapture log;
        const auto answer = ServiceAnswer::parse("Test", row.body);
        // The lines are taken before representationIn is called, so they come from the parse
        // alone.
        const auto lines = log.messages();
        EXPECT_EQ(!answer.is_discarded(), row.read);
        if (row.read) {
            EXPECT_EQ(ServiceAnswer::representationIn(answer), json({{"update", true}}));
        }
        EXPECT_EQ(lines, row.line.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{row.line});
    }
}

TEST(ServiceAnswer, quotesAParsedAnswerBoundedOnOneLine) {
    // The bytes 0xff and 0xfe are not valid UTF-8, which nlohmann::json refuses to write out by
    // default; the quoting has to cope with them rather than throw.
    const json answer = {{"text", "line one\nline two"},
                         {"bytes", std::string("\xff\xfe")},
                         {"long", std::string(10'000, 'a')}};
    const std::string text = ServiceAnswer::textForLog(answer);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // The margin of 64 leaves room for the note on the full size that follows the shortened text.
    EXPECT_LT(text.size(), platform::kQuotedTextLimit + 64);
    // The size is that of the whole text before shortening. The 10,000 letters come with 56 other
    // bytes: 32 of keys and punctuation, 6 for two replacement characters of three bytes each, and
    // 18 for the two lines with their break escaped as two characters.
    EXPECT_NE(text.find(" ... (10056 bytes)"), std::string::npos) << text;
}

TEST(ServiceAnswer, acceptsOnlyNonEmptyTextAsAnAddress) {
    EXPECT_EQ(ServiceAnswer::nonEmptyText("https://cdn.example.test/a.dmg"),
              "https://cdn.example.test/a.dmg");
    EXPECT_EQ(ServiceAnswer::nonEmptyText(""), std::nullopt);
    EXPECT_EQ(ServiceAnswer::nonEmptyText(42), std::nullopt);
    EXPECT_EQ(ServiceAnswer::nonEmptyText(nullptr), std::nullopt);
    EXPECT_EQ(ServiceAnswer::nonEmptyText(true), std::nullopt);
}

}  // namespace
