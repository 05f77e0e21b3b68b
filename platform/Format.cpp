#include "Format.h"

#include <array>
#include <charconv>

namespace platform {

namespace {

constexpr std::string_view kAbsent = "(null)";

template <class Integer>
std::string integerText(Integer value) {
    std::array<char, 24> digits{};
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)error;
    return std::string(digits.data(), end);
}

// The shortest text that reads back as the same double, as a number object
// prints itself ("1.5", "100", "0.1").
std::string doubleText(double value) {
    std::array<char, 32> digits{};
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
        while (j < fmt.size() && isLengthModifier(fmt[j])) {
            ++j;
        }
        if (j >= fmt.size() || !isConversion(fmt[j])) {
            out.push_back('%');
            i = percent + 1;
            continue;
        }
        if (next != args.end()) {
            out.append(next->text());
            ++next;
        } else {
            out.append(kAbsent);
        }
        i = j + 1;
    }
    return out;
}

}  // namespace platform
