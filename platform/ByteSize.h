#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A byte count as the desktop shows sizes to people, in decimal units
// ("12.4 MB", "980 bytes"), as GLib formats them.
std::string formatByteSize(std::uint64_t bytes);

}  // namespace platform
