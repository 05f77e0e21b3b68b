#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BundleManifest.h"
#include "BundleSignature.h"

// The signature of a disk image's volume: a manifest of the items at the
// volume's top level, signed like a bundle's manifest, in two files at the
// volume's root beside ".VolumeName":
//
//   .VolumeManifest   the manifest text, exactly the bytes that were signed;
//   .VolumeSignature  a Signature file of that text (BundleSignature.h).
//
// Text form (one line each, every line ending in "\n"):
//
//   ruvo-codesign volume-manifest 1
//   hash blake2b-256
//   volume <volume name>
//   bundle <name> <entries> <bytes> <digest>
//   file <name> <x|-> <bytes> <digest>
//   folder <name> <entries> <bytes> <digest>
//
// A folder whose name ends in ".app" is a bundle: its digest is that of its
// own signed Contents/_CodeSignature/Manifest, so the bundle keeps its
// signature and the volume's names which one. A file's digest is that of its
// content and <bytes> its exact size. A folder's digest is that of the
// canonical manifest text (BundleManifest.h) of everything below it. For
// bundles and folders <entries> counts everything below the item and <bytes>
// the sizes of the files among them: what copying the item may write at
// most. Digests are BLAKE2b-256 in 64 lowercase hex digits, numbers decimal
// without leading zeros, names escaped as manifest paths (one component,
// never starting with "."), items sorted by the bytes of their names. The
// form is canonical, as the bundle manifest's is.
//
// Every top-level item of the volume not starting with "." is listed;
// links, devices and the like cannot be.
namespace platform::codesign {

inline constexpr std::string_view kVolumeManifestFileName = ".VolumeManifest";
inline constexpr std::string_view kVolumeSignatureFileName = ".VolumeSignature";

enum class VolumeItemKind { bundle, file, folder };

struct VolumeItem {
    std::string name;
    VolumeItemKind kind = VolumeItemKind::file;
    bool executable = false;    // files only
    std::uint64_t entries = 0;  // bundles and folders only
    std::uint64_t bytes = 0;
    Digest digest{};

    bool operator==(const VolumeItem&) const = default;
};

struct VolumeManifest {
    std::string volumeName;
    std::vector<VolumeItem> items;

    // The item of that name, or nothing when the manifest does not list it.
    const VolumeItem* item(std::string_view name) const;
};

std::string volumeManifestText(const VolumeManifest& manifest);
// Absent when `text` is not a canonical volume manifest text.
std::optional<VolumeManifest> parseVolumeManifest(std::string_view text);

// The manifest of the folder's top-level items as they are now, for a
// volume of that name; fails on what makes the folder unfit: "<name>:
// <reason>".
Result<VolumeManifest> scanVolumeFolder(const std::string& folderPath,
                                        const std::string& volumeName);

// The two files' texts for the folder, to be put at the root of its image.
struct VolumeSignatureFiles {
    std::string manifest;
    std::string signature;
};
Result<VolumeSignatureFiles> signVolumeFolder(const std::string& folderPath,
                                              const std::string& volumeName, const SecretKey& key);

// The signed manifest of the volume at `mountPoint`, when the volume carries
// one signed with `key` for the volume of the mount point's name and its
// top-level items are exactly those listed, each within its bounds and
// matching its digest (a bundle also its own signature). Fails otherwise,
// "<item>: <reason>". Sizes are looked at before anything is read, so an item
// larger than stated fails without being read.
Result<VolumeManifest> checkVolumeSignature(const std::string& mountPoint, const PublicKey& key);

}  // namespace platform::codesign
