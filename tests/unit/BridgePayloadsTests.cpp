/*
 * Pins down which JSON texts three decoders accept and the exact record each accepted text yields.
 * A table row pairs a text with an optional record, where an empty optional means the text must be
 * refused, and a shared loop runs the whole table through one decoder. A mismatch prints the row's
 * label, its text and both results, then the loop goes on. The last test builds its very long
 * inputs in code instead of a table. No test changes shared state, so their order is free.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "BridgePayloads.h"

namespace {

// One table row. A failure message shows what and json, and expected set to nullopt says the
// decoder must refuse the text.
template <class Record>
struct Case {
    const char* what;
    std::string json;
    std::optional<Record> expected;
};

std::string describe(const customerDetails& r) {
    return "{" + r.name + ", " + r.company + ", " + r.email + ", " + r.language + "}";
}
// An absent dc prints as (absent) to tell it from an empty one: {1, e, (absent)} against {1, e, }.
std::string describe(const joinSessionMessage& r) {
    return "{" + std::to_string(r.sessionKey) + ", " + r.email + ", " + r.dc.value_or("(absent)") +
           "}";
}
std::string describe(const proxyDetails& r) {
    return "{" + r.host + ", " + std::to_string(r.port) + ", " +
           (r.authRequired ? "true" : "false") + ", " + r.userName + ", " + r.password + "}";
}
// Covers a refused text as well as a decoded one. The record overloads have to stay above this
// template, since ordinary lookup for its inner call sees only what is declared before it.
template <class Record>
std::string describe(const std::optional<Record>& r) {
    return r ? describe(*r) : "failure";
}

// Runs each case through the decoder and names the ones that decode otherwise.
template <class Record, std::size_t N, class Decoder>
void expectDecodings(const Case<Record> (&cases)[N], Decoder decode) {
    for (const auto& c : cases) {
        const std::optional<Record> actual = decode(c.json);
        // Two empty optionals match, an empty one never equals a filled one, and two filled ones
        // compare their records. EXPECT rather than ASSERT keeps the loop running, so one run
        // reports every failing row.
        EXPECT_TRUE(actual == c.expected)
            << c.what << ": " << c.json << "\n  decoded " << describe(actual) << "\n  expected "
            << describe(c.expected);
    }
}

// Three valid members without the braces, so that a row can wrap them and add its own language
// member or leave it out.
const std::string kCustomer = R"("name":"Ann","company":"Acme","email":"a@b.c")";

TEST(BridgePayloads, customerDetailsTable) {
    const customerDetails ann{"Ann", "Acme", "a@b.c", "de"};
    const Case<customerDetails> cases[] = {
        {"all four", "{" + kCustomer + R"(,"language":"de"})", ann},
        {"extra keys ignored", "{" + kCustomer + R"(,"language":"de","x":[1,{"y":null}],"z":1.5})",
         ann},
        {"texts kept exactly",
         R"({"name":"  A\"n\\n\n","company":"","email":"\u00e9\ud83d\ude00",)"
         R"("language":" "})",
         customerDetails{"  A\"n\\n\n", "", "\xc3\xa9\xf0\x9f\x98\x80", " "}},
        {"white space around", " \n\t{" + kCustomer + R"(,"language":"de"} )", ann},
        {"no language", "{" + kCustomer + "}", std::nullopt},
        {"null language", "{" + kCustomer + R"(,"language":null})", std::nullopt},
        {"number language", "{" + kCustomer + R"(,"language":7})", std::nullopt},
        {"boolean language", "{" + kCustomer + R"(,"language":true})", std::nullopt},
        {"array language", "{" + kCustomer + R"(,"language":["de"]})", std::nullopt},
        {"object language", "{" + kCustomer + R"(,"language":{}})", std::nullopt},
        {"keys are case-sensitive", "{" + kCustomer + R"(,"Language":"de"})", std::nullopt},
        {"repeated key", "{" + kCustomer + R"(,"language":"de","language":"fr"})", std::nullopt},
        {"repeated key in an ignored member",
         "{" + kCustomer + R"(,"language":"de","x":{"a":1,"a":2}})", std::nullopt},
        {"escaped key matches", "{" + kCustomer + R"(,"l\u0061nguage":"de"})", ann},
        {"array root", "[{" + kCustomer + R"(,"language":"de"}])", std::nullopt},
        {"string root", R"("{}")", std::nullopt},
        {"empty text", "", std::nullopt},
        {"syntax error", "{" + kCustomer + R"(,"language":"de")", std::nullopt},
        {"trailing text", "{" + kCustomer + R"(,"language":"de"} {})", std::nullopt},
        {"invalid UTF-8 in a value", "{" + kCustomer + ",\"language\":\"d\xff\"}", std::nullopt},
        {"invalid UTF-8 in an ignored key",
         "{" + kCustomer + ",\"language\":\"de\",\"\xc3\"" + ":1}", std::nullopt},
        {"comment", "{" + kCustomer + R"(,/*x*/"language":"de"})", std::nullopt},
    };
    expectDecodings(cases, decodeCustomerDetails);
}

TEST(BridgePayloads, joinSessionMessageTable) {
    using Join = joinSessionMessage;
    // Taken from numeric_limits because C++ has no single literal for the smallest value: it reads
    // a minus sign applied to a number one too large for the type.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The key must be written as a plain integer that fits 64 signed bits. The notation counts,
    // not just the value, so 123456789.0 and 1e9 are refused although both are whole numbers. One
    // above the largest value is refused, and so is 18446744073709551616, which is 2 to the 64th
    // and would wrap to 0. A missing or null dc gives an empty optional, while "" gives a filled
    // one without characters.
    const Case<Join> cases[] = {
        {"dc missing", R"({"sessionKey":123456789,"email":"e"})", Join{123456789, "e", {}}},
        {"dc null", R"({"sessionKey":123456789,"email":"e","dc":null})", Join{123456789, "e", {}}},
        {"dc empty", R"({"sessionKey":1,"email":"e","dc":""})", Join{1, "e", ""}},
        {"dc eu", R"({"sessionKey":1,"email":"","dc":"eu"})", Join{1, "", "eu"}},
        {"dc a number", R"({"sessionKey":1,"email":"e","dc":1})", std::nullopt},
        {"dc an object", R"({"sessionKey":1,"email":"e","dc":{}})", std::nullopt},
        {"negative key", R"({"sessionKey":-12345678,"email":"e"})", Join{-12345678, "e", {}}},
        {"minus zero", R"({"sessionKey":-0,"email":"e"})", Join{0, "e", {}}},
        {"largest key", R"({"sessionKey":9223372036854775807,"email":"e"})", Join{kMax, "e", {}}},
        {"smallest key", R"({"sessionKey":-9223372036854775808,"email":"e"})", Join{kMin, "e", {}}},
        {"key above the range", R"({"sessionKey":9223372036854775808,"email":"e"})", std::nullopt},
        {"key above unsigned range", R"({"sessionKey":18446744073709551616,"email":"e"})",
         std::nullopt},
        {"key below the range", R"({"sessionKey":-9223372036854775809,"email":"e"})", std::nullopt},
        {"key with zero fraction", R"({"sessionKey":123456789.0,"email":"e"})", std::nullopt},
        {"key with exponent", R"({"sessionKey":1e9,"email":"e"})", std::nullopt},
        {"key with fraction", R"({"sessionKey":1.5,"email":"e"})", std::nullopt},
        {"key as a string", R"({"sessionKey":"123456789","email":"e"})", std::nullopt},
        {"key null", R"({"sessionKey":null,"email":"e"})", std::nullopt},
        {"key true", R"({"sessionKey":true,"email":"e"})", std::nullopt},
        {"key missing", R"({"email":"e"})", std::nullopt},
        {"email missing", R"({"sessionKey":1})", std::nullopt},
        {"email a number", R"({"sessionKey":1,"email":2})", std::nullopt},
        {"leading zero", R"({"sessionKey":0123,"email":"e"})", std::nullopt},
        {"plus sign", R"({"sessionKey":+1,"email":"e"})", std::nullopt},
    };
    expectDecodings(cases, decodeJoinSessionMessage);
}

TEST(BridgePayloads, proxyDetailsTable) {
    using Proxy = proxyDetails;
    // The credentials must be present even when authRequired is false, though they may be empty.
    // Types are matched strictly: 1 and "true" are no booleans, "8080" and 8080.0 are no ports.
    // Since a port of -1 decodes, a successful decode does not prove the port usable.
    const Case<Proxy> cases[] = {
        {"with credentials",
         R"({"host":"proxy.lan","port":3128,"authRequired":true,"userName":"u","password":"p"})",
         Proxy{"proxy.lan", 3128, true, "u", "p"}},
        {"no auth, empty credentials",
         R"({"host":"h","port":8080,"authRequired":false,"userName":"","password":""})",
         Proxy{"h", 8080, false, "", ""}},
        {"no auth still needs the user name",
         R"({"host":"h","port":8080,"authRequired":false,"password":""})", std::nullopt},
        {"no auth still needs the password",
         R"({"host":"h","port":8080,"authRequired":false,"userName":""})", std::nullopt},
        {"ports out of range pass here",
         R"({"host":"","port":-1,"authRequired":false,"userName":"","password":""})",
         Proxy{"", -1, false, "", ""}},
        {"port as a string",
         R"({"host":"h","port":"8080","authRequired":false,"userName":"","password":""})",
         std::nullopt},
        {"port with zero fraction",
         R"({"host":"h","port":8080.0,"authRequired":false,"userName":"","password":""})",
         std::nullopt},
        {"authRequired as 1",
         R"({"host":"h","port":8080,"authRequired":1,"userName":"","password":""})", std::nullopt},
        {"authRequired as a string",
         R"({"host":"h","port":8080,"authRequired":"true","userName":"","password":""})",
         std::nullopt},
        {"authRequired null",
         R"({"host":"h","port":8080,"authRequired":null,"userName":"","password":""})",
         std::nullopt},
        {"password null",
         R"({"host":"h","port":8080,"authRequired":true,"userName":"u","password":null})",
         std::nullopt},
        {"host a number",
         R"({"host":1,"port":8080,"authRequired":true,"userName":"u","password":"p"})",
         std::nullopt},
        {"empty object", "{}", std::nullopt},
    };
    expectDecodings(cases, decodeProxyDetails);
}

TEST(BridgePayloads, deepNestingInAnIgnoredMemberNeitherCrashesNorCounts) {
    // Never closed, so the text is malformed. A parser that recursed once per bracket could run
    // out of stack here and end the whole test program.
    const std::string deep(200000, '[');
    EXPECT_FALSE(decodeCustomerDetails("{" + kCustomer + R"(,"language":"de","x":)" + deep));
    // Properly closed, so depth alone must not cause a refusal.
    const std::string balanced = std::string(100000, '[') + std::string(100000, ']');
    // The parentheses around the braced record are needed, since the preprocessor would otherwise
    // split it at its commas into several macro arguments.
    EXPECT_TRUE(decodeCustomerDetails("{" + kCustomer + R"(,"language":"de","x":)" + balanced +
                                      "}") == (customerDetails{"Ann", "Acme", "a@b.c", "de"}));
}

}  // namespace
