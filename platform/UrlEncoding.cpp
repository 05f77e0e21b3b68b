/*
 * Percent-encodes text for a URL query, looking up each byte in a table built at compile time.
 */
#include "UrlEncoding.h"

#include <array>

namespace platform {

namespace {

// The characters a URL query may hold unescaped: RFC 3986 unreserved
// characters, the sub-delimiters, and ":", "@", "/" and "?".
constexpr std::array<bool, 256> makeQueryAllowedSet() {
    std::array<bool, 256> allowed{};
    for (int c = 'A'; c <= 'Z'; ++c) {
        allowed[c] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        allowed[c] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        allowed[c] = true;
    }
    // A string_view leaves out the literal's closing NUL, which would otherwise become allowed.
    // "%" is not listed, so encoded text is encoded again: "%20" becomes "%2520".
    for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/?")) {
        allowed[c] = true;
    }
    return allowed;
}

constexpr std::array<bool, 256> kQueryAllowed = makeQueryAllowedSet();

}  // namespace

std::string percentEncodeQuery(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte above 0x7F would give a negative index without this cast.
        const auto byte = static_cast<unsigned char>(ch);
        if (kQueryAllowed[byte]) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            // High four bits first: byte 0xC3 becomes "%C3".
            encoded.push_back(kHexDigits[byte >> 4]);
            encoded.push_back(kHexDigits[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace platform
