#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// `text` as a JavaScript string literal in double quotes that evaluates to
// exactly that text: backslash, double quote, every line terminator (line
// feed, carriage return, U+2028, U+2029) and every other control character
// are escaped. Bytes that are not UTF-8 become U+FFFD, since a script must
// be valid UTF-8 before the engine will run it.
std::string javaScriptStringLiteral(std::string_view text);

// `value` as compact JSON text (no white space between tokens) that is also a
// JavaScript expression yielding the same value: U+2028 and U+2029 are
// escaped, which older engines need inside string literals. Absent when the
// value holds text that is not UTF-8; `error` then says why.
std::optional<std::string> compactJson(const nlohmann::json& value, std::string* error = nullptr);

// "<function>(<argument>);", the one line of script that answers the page.
std::string javaScriptCall(std::string_view function, std::string_view argument);
