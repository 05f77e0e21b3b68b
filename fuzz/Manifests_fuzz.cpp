// Feeds arbitrary bytes to the readers of the two signed manifests, the
// bundle's and the disk image volume's: both come off an image before their
// signature has been checked. Beyond crashes, hangs and sanitizer reports,
// it checks that a text read as either is exactly that manifest's canonical
// text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BundleManifest.h"
#include "VolumeManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto volume = platform::codesign::parseVolumeManifest(text)) {
        if (platform::codesign::volumeManifestText(*volume) != text) {
            std::abort();
        }
    }
    if (const auto bundle = platform::codesign::parseManifest(text)) {
        if (platform::codesign::manifestText(*bundle) != text) {
            std::abort();
        }
    }
    return 0;
}
