#pragma once

#include <string>
#include <string_view>

namespace platform {

// Percent-encodes every byte outside the set of characters allowed in a URL
// query (RFC 3986 unreserved, sub-delims, ":", "@", "/" and "?"), so spaces
// become %20 while "&", "=", "/", "?" and ":" stay as they are.
std::string percentEncodeQuery(std::string_view text);

}  // namespace platform
