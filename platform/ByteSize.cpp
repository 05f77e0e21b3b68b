#include "ByteSize.h"

#include <glib.h>

#include "GLibHolders.h"

namespace platform {

std::string formatByteSize(std::uint64_t bytes) {
    const GTextHolder text(g_format_size(bytes));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace platform
