#include "VolumeName.h"

namespace platform {

Status checkVolumeName(std::string_view name) {
    if (name.empty()) {
        return Error("the volume name is empty");
    }
    // NAME_MAX: the name is one component of the mount point's path.
    if (name.size() > 255) {
        return Error("the volume name is longer than 255 bytes");
    }
    // Dot names are "." and "..", and the tool keeps its own records under
    // one.
    if (name.front() == '.') {
        return Error("the volume name starts with \".\"");
    }
    for (const char c : name) {
        if (c == '/') {
            return Error("the volume name contains \"/\"");
        }
        // Tabs and line breaks would also break the tool's output format.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return Error("the volume name contains a control character");
        }
    }
    return {};
}

}  // namespace platform
