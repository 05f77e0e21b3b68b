/*
 * Builds script text from C++ values by two separate routes. javaScriptStringLiteral walks raw
 * bytes one UTF-8 sequence at a time, with sequenceLength deciding how far each step goes, and
 * writes quotes and escapes itself. compactJson leaves the escaping to the JSON library and
 * afterwards patches only the two line separators. javaScriptCall joins its pieces unchanged, so
 * its argument must already be script text, such as a result of the other two.
 */
#include "JavaScriptString.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
// when it starts with a byte that begins no well-formed sequence (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t sequenceLength(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < bytes.size() && (byte(i) & 0xC0) == 0x80;
    };
    // The first byte is read without a length test, so `bytes` must not be empty; the caller's
    // loop condition ensures that.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 could only begin overlong forms of ASCII characters, so the two-byte range starts
    // at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) {
            return 0;
        }
        // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell U+D800,
        // the first surrogate.
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        // F0 8F BF BF would spell U+FFFF, which fits in three bytes, and F4 90 80 80 would spell
        // U+110000, just past the last code point.
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

// Writes exactly four hex digits, so only code points up to U+FFFF come out whole; the callers
// here pass at most 0x2029.
void appendUnicodeEscape(std::string& out, unsigned codePoint) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(codePoint >> shift) & 0xF];
    }
}

// U+2028 and U+2029 end a line inside a string literal for engines that
// predate the JSON superset rule; escaping them is always safe.
void escapeLineSeparators(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Near the end of the text, compare takes the shorter rest, which then differs, so no
        // bound test is needed and text[i + 2] exists on a match.
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            appendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
            i += 2;
        } else {
            out += text[i];
        }
    }
    text = std::move(out);
}

}  // namespace

std::string javaScriptStringLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = sequenceLength(text.substr(i));
        if (length == 0) {
            out += kReplacementCharacter;
            // Skipping a single byte lets decoding resume at the very next one: a text cut off
            // after E2 80 yields two replacement characters.
            ++i;
            continue;
        }
        const char c = text[i];
        if (length == 1) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                        appendUnicodeEscape(out, static_cast<unsigned char>(c));
                    } else {
                        out += c;
                    }
            }
        } else if (length == 3 && text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            appendUnicodeEscape(out, 0x2028);
        } else if (length == 3 && text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            appendUnicodeEscape(out, 0x2029);
        } else if (length == 2 && static_cast<unsigned char>(c) == 0xC2 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // The C1 controls (U+0080 to U+009F).
            appendUnicodeEscape(out, static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    out += '"';
    return out;
}

std::optional<std::string> compactJson(const nlohmann::json& value, std::string* error) {
    try {
        // By default dump throws on text that is not UTF-8, which the handler below turns into an
        // absent result.
        std::string text = value.dump();
        escapeLineSeparators(text);
        return text;
    } catch (const nlohmann::json::exception& exception) {
        if (error) {
            *error = exception.what();
        }
        return std::nullopt;
    }
}

std::string javaScriptCall(std::string_view function, std::string_view argument) {
    std::string script;
    script.reserve(function.size() + argument.size() + 3);
    script.append(function);
    script += '(';
    script.append(argument);
    script += ");";
    return script;
}
