#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Result.h"

// The manifest of an application bundle: every entry below the bundle folder
// except Contents/_CodeSignature and what it holds.
//
// Text form (one entry a line, every line ending in "\n"):
//
//   ruvo-codesign manifest 1
//   hash blake2b-256
//   folder <path>
//   file <path> <x|-> <digest>
//   link <path> <target>
//
// <path> is relative to the bundle folder, its components joined by "/";
// <digest> is the 64 lowercase hex digits of the content's BLAKE2b-256 hash;
// "x" marks a file with any execute bit set. In <path> and <target> every
// byte below 0x21, above 0x7e and "%" itself is written as "%" and two
// uppercase hex digits. Entries are sorted by the bytes of their path, each
// path once. The form is canonical: one list of entries has exactly one text,
// and a text that is not the canonical text of its entries is malformed.
namespace platform::codesign {

inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";

using Digest = std::array<unsigned char, 32>;

enum class EntryKind { file, folder, link };

struct ManifestEntry {
    std::string path;
    EntryKind kind = EntryKind::file;
    bool executable = false;  // files only
    Digest digest{};          // files only
    std::string target;       // links only
};

// Lowercase hex digits of `size` bytes.
std::string hexText(const unsigned char* bytes, std::size_t size);

// The entries of a bundle as found on disk, sorted, or what makes the bundle
// unfit for a signature: "<path>: <reason>". Walks the bundle folder open at
// `bundleFd` without following any link, hashing each regular file through
// the descriptor it opened. Fails on a setuid or setgid file, a device, FIFO
// or socket, or anything unreadable.
Result<std::vector<ManifestEntry>> scanBundle(int bundleFd);
// The same walk over any folder, leaving nothing out.
Result<std::vector<ManifestEntry>> scanFolder(int folderFd);

// A path or link target as a manifest line writes it, and back; absent for
// a text that is no such field.
std::string escapedField(std::string_view raw);
std::optional<std::string> unescapedField(std::string_view text);

// Fails, "<path>: <reason>", on a link of the manifest that is unsafe: a link
// must be relative and, followed through the other links of the manifest,
// stay inside the bundle.
Status checkLinks(const std::vector<ManifestEntry>& entries);

// The canonical text of sorted entries.
std::string manifestText(const std::vector<ManifestEntry>& entries);
// Absent when `text` is not a canonical manifest text.
std::optional<std::vector<ManifestEntry>> parseManifest(std::string_view text);

// Fails with the first difference between the signed entries and those on
// disk, in path order, "<path>: <reason>".
Status compareEntries(const std::vector<ManifestEntry>& signedEntries,
                      const std::vector<ManifestEntry>& diskEntries);

}  // namespace platform::codesign
