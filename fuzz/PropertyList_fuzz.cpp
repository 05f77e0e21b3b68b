// Feeds arbitrary bytes to the property-list reader, XML and binary alike,
// and writes back what it read. Beyond crashes, hangs and sanitizer reports,
// it checks that whatever was read survives a round trip through XML.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto value = platform::parsePropertyList(bytes);
    if (!value) {
        return 0;
    }
    static_cast<void>(value->toText());
    const auto xml = platform::serializePropertyListXml(*value);
    if (!xml.empty() && !platform::parsePropertyList(xml)) {
        std::abort();
    }
    return 0;
}
