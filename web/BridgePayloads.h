#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records that three of the page's messages carry as JSON text. Each
// field's name is its JSON key. Texts stay exactly as the page sent them
// (no trimming; empty text is a value); numbers get no range test here.

struct customerDetails {
    std::string name;
    std::string company;
    std::string email;
    std::string language;
    bool operator==(const customerDetails&) const = default;
};

struct joinSessionMessage {
    std::int64_t sessionKey = 0;
    std::string email;
    // Absent when the key is missing or null; empty text is present.
    std::optional<std::string> dc;
    bool operator==(const joinSessionMessage&) const = default;
};

struct proxyDetails {
    std::string host;
    std::int64_t port = 0;
    bool authRequired = false;
    std::string userName;
    std::string password;
    bool operator==(const proxyDetails&) const = default;
};

// Each decoder yields the record, or nothing when the bytes are not one JSON
// object holding every required key with a value of its type. Keys other
// than the record's are ignored. Beyond the plain JSON rules, the decoders
// are strict where a lenient reading could guess wrong:
// - A text field takes only a JSON string and a boolean field only true or
//   false; null fails every required field.
// - An integer field takes only an integer literal within the signed 64-bit
//   range. A number written with a fraction or an exponent fails even when
//   its value is whole ("123.0", "1e3"): the page's JSON writer never writes
//   a whole number that way, and such a text is read through a double, which
//   would silently round keys beyond 2^53.
// - A text in which any object repeats a key fails, since readers disagree on
//   which of the two values counts.
// - Bytes that are not valid UTF-8 fail.
// They never throw.
std::optional<customerDetails> decodeCustomerDetails(std::string_view json);
std::optional<joinSessionMessage> decodeJoinSessionMessage(std::string_view json);
std::optional<proxyDetails> decodeProxyDetails(std::string_view json);
