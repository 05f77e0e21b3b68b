#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A byte count as the desktop shows sizes to people, in decimal units with
// one decimal ("12.4 MB", "980 bytes"), in the shown language: its decimal
// separator and its names of the units.
std::string formatByteSize(std::uint64_t bytes);

}  // namespace platform
