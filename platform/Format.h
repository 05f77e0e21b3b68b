#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One argument of a log or file format. Text may be absent, which a "%@"
// placeholder writes as "(null)", exactly as an absent object prints.
class FormatArg {
public:
    FormatArg(const char* text);
    FormatArg(std::string_view text);
    FormatArg(const std::string& text);
    FormatArg(const std::optional<std::string>& text);
    FormatArg(std::nullopt_t);
    FormatArg(bool value);
    FormatArg(int value);
    FormatArg(long value);
    FormatArg(long long value);
    FormatArg(unsigned value);
    FormatArg(unsigned long value);
    FormatArg(unsigned long long value);
    FormatArg(double value);

    // The argument as "%@" or "%s" writes it.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Fills a format in the style of the log lines: "%s" and "%@" take the next
// argument's text, "%d", "%i", "%ld", "%lld", "%lu", "%u", "%f" take it too
// (arguments arrive already typed), "%%" writes one "%". A placeholder with no
// argument left writes "(null)"; extra arguments are ignored.
std::string format(std::string_view fmt, std::initializer_list<FormatArg> args);

// How much of a text from outside (an answer, the page's console text, an
// e-mail) a log line quotes before it gives only the length.
inline constexpr std::size_t kQuotedTextLimit = 4096;

// `text` as a log line may quote it: line breaks, tabs, other control
// characters (C1 and the Unicode line and paragraph separators included) and
// the backslash written as escapes, so that one event stays one line; cut
// after `limit` bytes of the original with " ... (N bytes)" giving its whole
// length. A cut never splits a UTF-8 sequence.
std::string quotedForLog(std::string_view text, std::size_t limit = kQuotedTextLimit);

}  // namespace platform
