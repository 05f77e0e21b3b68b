/*
 * Splits raw queries into fields and decodes them, and blanks token values in request targets
 * before they are logged. Splitting comes before decoding throughout, so an encoded "%26" or "%3D"
 * inside a value does not end a field or a key.
 */
#include "Query.h"

#include <algorithm>
#include <cctype>

namespace standin {

namespace {

// Gives -1 for a character that is no hex digit, which the decoder uses to tell a real escape from
// a stray "%".
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes the key before looking, so "%74oken" is recognised as well as "Token" or "access_token".
bool namesToken(std::string_view key) {
    std::string lower(decodeQueryComponent(key));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("token") != std::string::npos;
}

}  // namespace

std::string decodeQueryComponent(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // An incomplete or malformed escape is kept as text: "%4" and "%zz" come out
            // unchanged. "%2F" gives 2 * 16 + 15 = 47, which is "/", and the index then skips the
            // two digits.
            decoded += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!rawQuery.empty()) {
        const auto end = rawQuery.find('&');
        const auto field = rawQuery.substr(0, end);
        if (!field.empty()) {
            // The first "=" divides the field, so "a=b=c" gives the key "a" and the value "b=c".
            // Without one, substr up to npos takes the whole field as the key.
            const auto equals = field.find('=');
            pairs.emplace_back(decodeQueryComponent(field.substr(0, equals)),
                               equals == std::string_view::npos
                                   ? std::string()
                                   : decodeQueryComponent(field.substr(equals + 1)));
        }
        if (end == std::string_view::npos) {
            break;
        }
        rawQuery.remove_prefix(end + 1);
    }
    return pairs;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
    for (auto& [name, value] : parseQuery(rawQuery)) {
        if (name == key) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

// Copies everything but the token values byte for byte, without decoding: "/p?a=%31&Token=xyz&b"
// becomes "/p?a=%31&Token=<redacted>&b".
std::string redactTarget(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::string(target);
    }
    std::string redacted(target.substr(0, question + 1));
    auto query = target.substr(question + 1);
    bool first = true;
    // Unlike parseQuery this keeps empty fields, so "a&&b" retains both separators in the log.
    while (true) {
        const auto end = query.find('&');
        const auto field = query.substr(0, end);
        if (!first) {
            redacted += '&';
        }
        first = false;
        const auto equals = field.find('=');
        if (equals != std::string_view::npos && namesToken(field.substr(0, equals))) {
            redacted.append(field.substr(0, equals + 1));
            redacted += "<redacted>";
        } else {
            redacted.append(field);
        }
        if (end == std::string_view::npos) {
            break;
        }
        query.remove_prefix(end + 1);
    }
    return redacted;
}

}  // namespace standin
