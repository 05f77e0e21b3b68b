#include "ByteSize.h"

#include <string>

#include "Localization.h"

namespace platform {

namespace {

struct Unit {
    double size;
    const char* format;
};

// Each unit's text is its own entry in the catalogues: some languages name
// the units differently ("Mo" for MB). A no-break space keeps the number
// and its unit on one line.
const Unit kUnits[] = {
    {1e3, localizable("%s\u00a0kB")},  {1e6, localizable("%s\u00a0MB")},
    {1e9, localizable("%s\u00a0GB")},  {1e12, localizable("%s\u00a0TB")},
    {1e15, localizable("%s\u00a0PB")}, {1e18, localizable("%s\u00a0EB")},
};

}  // namespace

std::string formatByteSize(std::uint64_t bytes) {
    if (bytes < 1000) {
        const std::string count = std::to_string(bytes);
        return fillPlaceholders(
            localizedPlural("%s byte", "%s bytes", static_cast<unsigned long>(bytes)),
            {Localization::isRightToLeft() ? "\u2068" + count + "\u2069" : count});
    }
    // The unit is the largest that leaves at least 1.0 once rounded to one
    // decimal, so 999,999 bytes read "1.0 MB", not "1000.0 kB".
    std::size_t unit = 0;
    const double value = static_cast<double>(bytes);
    while (unit + 1 < std::size(kUnits) && value / kUnits[unit].size >= 999.95) {
        ++unit;
    }
    return fillPlaceholders(localized(kUnits[unit].format),
                            {localizedDecimal(value / kUnits[unit].size, 1)});
}

}  // namespace platform
