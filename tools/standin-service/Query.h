#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

// Percent-decodes one component of a query; "+" stands for a blank there, as
// in every form-encoded query the service's callers send.
std::string decodeQueryComponent(std::string_view text);

// The query's key/value pairs in their order, decoded. A key without "=" has
// an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The first value of a key, absent when the key is not in the query.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// The request target with the value of every key that names a token replaced,
// so the service's own log never carries a deployment token.
std::string redactTarget(std::string_view target);

}  // namespace standin
