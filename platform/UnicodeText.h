#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The number of user-perceived characters (extended grapheme clusters) in a
// UTF-8 text: "é" counts once whether it is written as one code point or as
// "e" and a combining accent, a flag of two regional indicators counts once,
// and so does an emoji joined by zero-width joiners. Bytes that are not
// UTF-8 count one each, as their replacement characters would.
std::size_t userPerceivedCharacterCount(std::string_view utf8);

}  // namespace platform
