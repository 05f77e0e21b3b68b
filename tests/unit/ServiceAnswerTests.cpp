// How the service's flags and addresses are read from its answers.

#include <gtest/gtest.h>

#include "ServiceAnswer.h"

namespace {

using nlohmann::json;

struct TruthCase {
    json value;
    bool truth;
};

class ServiceAnswerTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(ServiceAnswerTruth, readsTheFlag) {
    EXPECT_EQ(ServiceAnswer::truthOf(GetParam().value), GetParam().truth) << GetParam().value;
}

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
    EXPECT_EQ(ServiceAnswer::representationOf(R"({"representation":{"a":1}})"), json({{"a", 1}}));
    EXPECT_EQ(ServiceAnswer::representationOf("{}"), std::nullopt);
    EXPECT_EQ(ServiceAnswer::representationOf(R"({"representation":"text"})"), std::nullopt);
    EXPECT_EQ(ServiceAnswer::representationOf(R"([{"representation":{}}])"), std::nullopt);
    EXPECT_EQ(ServiceAnswer::representationOf("<html>busy</html>"), std::nullopt);
    EXPECT_EQ(ServiceAnswer::representationOf(""), std::nullopt);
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
