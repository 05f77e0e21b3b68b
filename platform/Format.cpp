/*
 * Builds log and file text in two separate ways. Typed values become strings as soon as a
 * FormatArg is constructed, so format only splices finished text into its placeholders in order
 * and never checks a placeholder against a type. quotedForLog works on raw bytes instead: it walks
 * the text one UTF-8 sequence at a time, escaping what could break a log line and stopping at a
 * byte limit. Neither keeps state between calls.
 */
#include "Format.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace platform {

namespace {

constexpr std::string_view kAbsent = "(null)";

template <class Integer>
std::string integerText(Integer value) {
    // A 64-bit value needs at most 20 characters, sign included, so 24 suffice and the error can
    // be ignored.
    std::array<char, 24> digits{};
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)error;
    return std::string(digits.data(), end);
}

// The shortest text that reads back as the same double, as a number object
// prints itself ("1.5", "100", "0.1").
std::string doubleText(double value) {
    std::array<char, 32> digits{};
    // Without a format argument to_chars picks the shorter of plain and exponent notation, so
    // 100000.0 gives "1e+05".
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc()) {
        return std::to_string(value);
    }
    return std::string(digits.data(), end);
}

bool isLengthModifier(char c) {
    return c == 'h' || c == 'l' || c == 'q' || c == 'z';
}

// The placeholders the components use. Arguments already carry their text, so
// each writes that text as it stands. Anything else after a "%" (such as the
// "%20" of an already percent-encoded address) is ordinary text.
bool isConversion(char c) {
    return c == '@' || c == 's' || c == 'd' || c == 'i' || c == 'u' || c == 'f';
}

}  // namespace

// The null check comes first because a std::string must not be built from a null pointer.
FormatArg::FormatArg(const char* text) : text_(text ? text : kAbsent) {}
FormatArg::FormatArg(std::string_view text) : text_(text) {}
FormatArg::FormatArg(const std::string& text) : text_(text) {}
FormatArg::FormatArg(const std::optional<std::string>& text) : text_(text ? *text : kAbsent) {}
FormatArg::FormatArg(std::nullopt_t) : text_(kAbsent) {}
FormatArg::FormatArg(bool value) : text_(value ? "1" : "0") {}
FormatArg::FormatArg(int value) : text_(integerText(value)) {}
FormatArg::FormatArg(long value) : text_(integerText(value)) {}
FormatArg::FormatArg(long long value) : text_(integerText(value)) {}
FormatArg::FormatArg(unsigned value) : text_(integerText(value)) {}
FormatArg::FormatArg(unsigned long value) : text_(integerText(value)) {}
FormatArg::FormatArg(unsigned long long value) : text_(integerText(value)) {}
FormatArg::FormatArg(double value) : text_(doubleText(value)) {}

std::string format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    std::string out;
    std::size_t reserve = fmt.size();
    for (const FormatArg& arg : args) {
        reserve += arg.text().size();
    }
    out.reserve(reserve);

    const FormatArg* next = args.begin();
    std::size_t i = 0;
    while (i < fmt.size()) {
        std::size_t percent = fmt.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(fmt.substr(i));
            break;
        }
        out.append(fmt.substr(i, percent - i));

        std::size_t j = percent + 1;
        if (j < fmt.size() && fmt[j] == '%') {
            out.push_back('%');
            i = j + 1;
            continue;
        }
        // A whole run of modifiers is skipped, so "%lld" ends up at "d" and is handled like "%d".
        while (j < fmt.size() && isLengthModifier(fmt[j])) {
            ++j;
        }
        // Just the "%" is written and scanning resumes right behind it, so skipped modifiers
        // reappear as ordinary text and no argument is used: "%lx" stays "%lx".
        if (j >= fmt.size() || !isConversion(fmt[j])) {
            out.push_back('%');
            i = percent + 1;
            continue;
        }
        if (next != args.end()) {
            // The scan runs over fmt alone, so a "%" inside an argument's text is never taken as a
            // placeholder.
            out.append(next->text());
            ++next;
        } else {
            out.append(kAbsent);
        }
        i = j + 1;
    }
    return out;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
}

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that
// starts none, which then stands for itself.
std::size_t sequenceLength(unsigned char lead) {
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they count
    // as single bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 1;
}

}  // namespace

std::string quotedForLog(std::string_view text, std::size_t limit) {
    std::string out;
    const std::size_t shown = std::min(text.size(), limit);
    out.reserve(shown + 32);
    std::size_t i = 0;
    while (i < shown) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = sequenceLength(byte);
        // Measured against the whole text, not the limit, so that a malformed sequence, handled as
        // one byte, is told apart from a complete one that the limit cuts.
        if (length > 1 && (i + length > text.size() ||
                           std::any_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       text.begin() + static_cast<std::ptrdiff_t>(i + length),
                                       [](char c) { return (c & 0xC0) != 0x80; }))) {
            length = 1;
        }
        // With limit 4, "abc" followed by the two bytes of "é" stops here at i = 3 and gives "abc
        // ... (5 bytes)".
        if (i + length > shown) {
            break;
        }
        const std::string_view sequence = text.substr(i, length);
        if (length == 1) {
            switch (byte) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\\':
                    // Escaped too, so that a backslash followed by "n" in the text differs from a
                    // real line break.
                    out += "\\\\";
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7F) {
                        appendByteEscape(out, byte);
                    } else {
                        out.push_back(static_cast<char>(byte));
                    }
            }
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
            // C1 controls, NEL among them.
            appendByteEscape(out, byte);
            // Behind a C2 lead the second byte equals the code point, so NEL, U+0085, comes out as
            // "\xc2\x85".
            appendByteEscape(out, static_cast<unsigned char>(sequence[1]));
        } else if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
            // The line and paragraph separators, which some viewers break at.
            out += sequence[2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else {
            out.append(sequence);
        }
        i += length;
    }
    if (i < text.size()) {
        out += " ... (";
        out += std::to_string(text.size());
        out += " bytes)";
    }
    return out;
}

}  // namespace platform
