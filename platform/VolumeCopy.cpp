#include "VolumeCopy.h"

namespace platform {

std::optional<std::string> copyItemOutOfVolume(const std::string& source,
                                               const std::string& destination) {
    return "cannot copy " + source + " to " + destination + ": not supported yet";
}

}  // namespace platform
