#pragma once

#include <string_view>

#include "Result.h"

namespace platform {

// Fails, saying why, when `name` cannot name a volume (it becomes a folder of
// the volumes folder and the last field of the disk-image tool's output).
// Here, in the lowest library, because the signing tool names volumes too.
Status checkVolumeName(std::string_view name);

}  // namespace platform
