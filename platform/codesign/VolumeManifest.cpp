/*
 * Builds and checks the signed list of what lies at the top of a volume: files, folders and
 * application bundles, each with its size and digest. Signing scans the folder, turns the result
 * into canonical text, signs that and hands both texts back without writing them. Checking
 * verifies the signature first, then parses the text, compares the volume's name and its top-level
 * names, bounds every item's size and only then hashes. Both directions use the same measuring and
 * digest helpers, so a change in what one of them counts or hashes makes volumes signed earlier
 * fail.
 */
#include "VolumeManifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "FileIo.h"
#include "VolumeName.h"

namespace platform::codesign {

namespace {

// Both lines are matched as one prefix, so a text that names another hash is refused like one of
// another version.
constexpr std::string_view kHeader = "ruvo-codesign volume-manifest 1\nhash blake2b-256\n";
// A volume lists a handful of items; the files are read whole.
constexpr std::size_t kMaxManifestFileSize = 64 << 10;
constexpr std::size_t kMaxSignatureFileSize = 4096;
// A bundle's own manifest, as BundleSignature.cpp bounds it.
constexpr std::uint64_t kMaxBundleManifestSize = 256 << 20;
// measureFolder keeps one descriptor open for each level it is in, so this also bounds how many it
// holds at once.
constexpr int kMaxDepth = 128;
constexpr std::size_t kReadSize = 1 << 20;
// Passed when scanning for a new manifest, where no signed numbers exist yet. The same bound
// checks run, but for sizes they can then fail only where the sum would overflow.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
const std::string kBundleManifestPath =
    std::string(kSignatureFolder) + "/" + std::string(kManifestFileName);

// The length test keeps a bare ".app" from counting as a bundle; "A.app" is the shortest kind of
// name that does. Case matters, so "A.APP" is an ordinary folder.
bool isBundleName(std::string_view name) {
    return name.size() > 4 && name.ends_with(".app");
}

// Listed names are opened directly below the volume's root. The dot rule shuts out ".." as well as
// hidden names, a "/" would reach below the top level, and a NUL would cut the name short once it
// is passed as a C string.
bool isListableName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// These words are part of the signed text and must stay the ones parseItem reads; they also appear
// in failure texts.
const char* kindName(VolumeItemKind kind) {
    switch (kind) {
        case VolumeItemKind::bundle:
            return "bundle";
        case VolumeItemKind::file:
            return "file";
        case VolumeItemKind::folder:
            return "folder";
    }
    return "item";
}

// The whole text must be digits: "12a" stops early, "+1" and an empty text fail, and a number too
// large for the type gives an error instead of wrapping. Leading zeros pass here, and
// parseVolumeManifest refuses them by its comparison with the canonical text.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Takes uppercase digits too; the canonical comparison in parseVolumeManifest is what holds the
// digest to lowercase.
bool digestFromHex(std::string_view hex, Digest& digest) {
    std::size_t used = 0;
    return hex.size() == digest.size() * 2 &&
           sodium_hex2bin(digest.data(), digest.size(), hex.data(), hex.size(), nullptr, &used,
                          nullptr) == 0 &&
           used == digest.size();
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(' ', start);
        // On the last field `end` is npos and the length is huge, which substr cuts to what is
        // left. Two spaces in a row give an empty field between them, so stray spacing changes the
        // field count or leaves a field that does not parse.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// Reads one line without its newline: kind, name, "x" or "-" for a file or the entry count for the
// others, bytes, digest. An example is "file notes.txt - 12 <digest>". Spaces inside a name are
// written as %20, so the line can be split before the name is unescaped.
std::optional<VolumeItem> parseItem(std::string_view line) {
    const auto fields = fieldsOf(line);
    if (fields.size() != 5) {
        return std::nullopt;
    }
    VolumeItem item;
    auto name = unescapedField(fields[1]);
    if (!name || !isListableName(*name)) {
        return std::nullopt;
    }
    item.name = std::move(*name);
    std::optional<std::uint64_t> bytes;
    if (fields[0] == "file") {
        if (fields[2] != "x" && fields[2] != "-") {
            return std::nullopt;
        }
        item.kind = VolumeItemKind::file;
        item.executable = fields[2] == "x";
    } else if (fields[0] == "bundle" || fields[0] == "folder") {
        item.kind = fields[0] == "bundle" ? VolumeItemKind::bundle : VolumeItemKind::folder;
        const auto entries = decimal<std::uint64_t>(fields[2]);
        if (!entries) {
            return std::nullopt;
        }
        item.entries = *entries;
    } else {
        return std::nullopt;
    }
    bytes = decimal<std::uint64_t>(fields[3]);
    if (!bytes || !digestFromHex(fields[4], item.digest)) {
        return std::nullopt;
    }
    item.bytes = *bytes;
    // A bundle is named as one; anything else is not.
    if ((item.kind == VolumeItemKind::bundle) != isBundleName(item.name)) {
        return std::nullopt;
    }
    return item;
}

// `path` serves the failure text only; the folder is opened by `name` below the parent, and a link
// there is refused.
Result<UniqueFd> openFolderAt(int parentFd, const std::string& name, const std::string& path) {
    UniqueFd folder(
        openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) {
            return Error(path + ": missing", errno);
        }
        return Error::fromErrno(path + ": cannot be opened", errno);
    }
    return folder;
}

Result<std::string> readSmall(int folderFd, const std::string& name, const std::string& path,
                              std::uint64_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the type check then refuses.
    UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return Error(path + ": missing", errno);
        }
        return Error::fromErrno(path + ": cannot be read", errno);
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Error(path + ": is not a regular file");
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        return Error(path + ": is too large");
    }
    // A file of exactly `limit` bytes passes. The read is bounded again because the file can grow
    // after its size was taken.
    auto bytes = readToEnd(file.get(), static_cast<std::size_t>(limit));
    if (!bytes) {
        return bytes.error().errorNumber() == EFBIG
                   ? Error(path + ": is too large")
                   : bytes.error().within(path + ": cannot be read");
    }
    return bytes;
}

// Entries below a folder and the sizes of the files among them, counted
// without reading any file; fails as soon as either passes its bound.
struct Measure {
    // Counts files, folders, links and whatever else has a name, but not the folder the walk
    // starts from.
    std::uint64_t entries = 0;
    // Regular files only; links and folders add nothing.
    std::uint64_t bytes = 0;
};

// Walks depth first with its own stack instead of recursion. A folder holding a.txt of 10 bytes
// and sub/b.txt of 5 gives 3 entries and 15 bytes. Links are counted and never followed.
Result<Measure> measureFolder(int folderFd, const std::string& path, std::uint64_t maxEntries,
                              std::uint64_t maxBytes) {
    Measure measure;
    // One folder being walked. Its descriptor stays open because its subfolders are opened
    // relative to it, and `next` remembers where to go on when a subfolder is done.
    struct Frame {
        UniqueFd fd;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    const auto enter = [&](UniqueFd fd) -> Status {
        auto names = folderEntries(fd.get());
        if (!names) {
            return names.error().within(path + ": cannot be read");
        }
        stack.push_back(Frame{std::move(fd), std::move(*names)});
        return {};
    };
    // The frame closes the descriptor it owns, so it gets a duplicate and the caller's stays open
    // for the hashing that follows.
    UniqueFd root(dup(folderFd));
    if (!root.valid()) {
        return Error::fromErrno(path + ": cannot be read", errno);
    }
    if (auto entered = enter(std::move(root)); !entered) {
        return entered.error();
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        // Moved on before a subfolder is entered, so the walk continues with the next sibling when
        // it returns here.
        const std::string& name = frame.names[frame.next++];
        struct stat info {};
        if (fstatat(frame.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::fromErrno(path + ": cannot be read", errno);
        }
        // Counted before its kind is looked at, so a folder with a stated count of 3 fails at its
        // fourth entry, whatever that is.
        if (++measure.entries > maxEntries) {
            return Error(path + ": holds more than the " + std::to_string(maxEntries) +
                         " entries its manifest states");
        }
        if (S_ISREG(info.st_mode)) {
            const auto size = static_cast<std::uint64_t>(info.st_size);
            // The first test keeps the subtraction from wrapping, and no sum can overflow. With a
            // bound of 100 and 70 bytes held, a file of 30 passes since 70 is not above 70; one of
            // 40 fails since 70 is above 60.
            if (size > maxBytes || measure.bytes > maxBytes - size) {
                return Error(path + ": larger than the " + std::to_string(maxBytes) +
                             " bytes its manifest states");
            }
            measure.bytes += size;
        } else if (S_ISDIR(info.st_mode)) {
            // The item's own folder is the first frame. Folders up to 128 levels below it are
            // entered, which makes 129 frames; one more level fails.
            if (stack.size() > kMaxDepth) {
                return Error(path + ": folders nest too deeply");
            }
            UniqueFd child(openat(frame.fd.get(), name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                return Error::fromErrno(path + ": cannot be read", errno);
            }
            // Pushing a frame can move the stack's storage, which leaves `frame` dangling; it must
            // not be used after this call.
            if (auto entered = enter(std::move(child)); !entered) {
                return entered.error();
            }
        }
    }
    return measure;
}

// Unkeyed, like the streamed hash in examineFile, so the same bytes give the same digest either
// way.
Digest digestOf(std::string_view bytes) {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    return digest;
}

// A regular file of the volume: its mode and size, and with `hash` its
// digest, reading no more than `maxBytes` and one byte to tell that it grew.
struct FileFacts {
    bool executable = false;
    std::uint64_t bytes = 0;
    Digest digest{};
};

Error largerThan(const std::string& name, std::uint64_t maxBytes) {
    return Error(name + ": larger than the " + std::to_string(maxBytes) +
                 " bytes its manifest states");
}

// Type, mode and content all come from one open descriptor, so they describe the same file.
// Without `hash` it stops after the metadata and leaves the digest unset, which lets the caller
// test sizes cheaply.
Result<FileFacts> examineFile(int folderFd, const std::string& name, std::uint64_t maxBytes,
                              bool hash) {
    FileFacts facts;
    UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || fstat(file.get(), &info) != 0) {
        return Error::fromErrno(name + ": cannot be read", errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return Error(name + ": is not a regular file");
    }
    if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
        return Error(name + ": has the setuid or setgid bit");
    }
    facts.executable = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    // The size as fstat gives it, good enough to refuse a file early. When the file is hashed, the
    // count of bytes really read replaces it.
    facts.bytes = static_cast<std::uint64_t>(info.st_size);
    if (facts.bytes > maxBytes) {
        return largerThan(name, maxBytes);
    }
    if (!hash) {
        return facts;
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, facts.digest.size());
    std::vector<unsigned char> buffer(kReadSize);
    std::uint64_t total = 0;
    for (;;) {
        // Read in blocks, so a file of any size takes one buffer of memory.
        const ssize_t count = read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::fromErrno(name + ": cannot be read", errno);
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(count);
        // Catches a file that grew after fstat. Tested before the block is hashed, so the digest
        // never covers more than `maxBytes`.
        if (total > maxBytes) {
            return largerThan(name, maxBytes);
        }
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(count));
    }
    crypto_generichash_final(&state, facts.digest.data(), facts.digest.size());
    // Now size and digest describe the same bytes, even if the file changed length meanwhile.
    facts.bytes = total;
    return facts;
}

// The digest a bundle is listed with: that of its signed manifest file.
Result<Digest> bundleManifestDigest(int bundleFd, const std::string& name, std::uint64_t limit) {
    // Opened one component at a time so that a link in place of Contents or _CodeSignature is
    // refused and not followed.
    const auto contents = openFolderAt(bundleFd, "Contents", name + "/Contents");
    if (!contents) {
        return contents.error();
    }
    const auto signature =
        openFolderAt(contents->get(), "_CodeSignature", name + "/" + std::string(kSignatureFolder));
    if (!signature) {
        return signature.error();
    }
    const auto manifest = readSmall(signature->get(), std::string(kManifestFileName),
                                    name + "/" + kBundleManifestPath, limit);
    if (!manifest) {
        return manifest.error();
    }
    // Covers the manifest's bytes alone. The bundle's files are tied to it by
    // checkBundleSignature, which compares them with that manifest.
    return digestOf(*manifest);
}

// A failure below a top-level item, with the item's name in front of the
// path inside it.
Error insideItem(const std::string& name, const Error& error) {
    // The text inside already starts with a path, so "Contents/a: missing" becomes
    // "Tool.app/Contents/a: missing". The error number is carried along.
    return Error(name + "/" + error.text(), error.errorNumber());
}

// The digest a folder is listed with: that of its canonical manifest text.
Result<Digest> folderDigest(int folderFd, const std::string& name) {
    const auto entries = scanFolder(folderFd);
    if (!entries) {
        return insideItem(name, entries.error());
    }
    // Runs when signing and when checking, so a folder whose links lead out of it is refused on
    // both sides, even with a matching digest.
    if (auto links = checkLinks(*entries); !links) {
        return insideItem(name, links.error());
    }
    // The text states each entry's path, kind, execute bit, content digest and link target, so a
    // change in one of them changes this single digest.
    return digestOf(manifestText(*entries));
}

// A trailing "/" would make the kernel follow a link despite O_NOFOLLOW and would leave
// lastComponent with nothing. "/Volumes/Tool/" becomes "/Volumes/Tool", whose last component is
// "Tool".
std::string trimmedPath(const std::string& path) {
    std::string text = path;
    while (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    return text;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Null when the name is not listed. The pointer leads into `items` and holds only as long as that
// is not changed.
const VolumeItem* VolumeManifest::item(std::string_view name) const {
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const VolumeItem& item) { return item.name == name; });
    return found == items.end() ? nullptr : &*found;
}

// Writes the items in the order they have; it does not sort, so the caller must hand them over
// sorted or parseVolumeManifest will refuse the text. Escaping keeps spaces and newlines out of
// names, so the separators stay unambiguous.
std::string volumeManifestText(const VolumeManifest& manifest) {
    std::string text(kHeader);
    text += "volume " + escapedField(manifest.volumeName) + "\n";
    for (const VolumeItem& item : manifest.items) {
        text += std::string(kindName(item.kind)) + " " + escapedField(item.name) + " ";
        if (item.kind == VolumeItemKind::file) {
            text += item.executable ? "x " : "- ";
        } else {
            text += std::to_string(item.entries) + " ";
        }
        text += std::to_string(item.bytes) + " " + hexText(item.digest.data(), item.digest.size()) +
                "\n";
    }
    return text;
}

std::optional<VolumeManifest> parseVolumeManifest(std::string_view text) {
    if (!text.starts_with(kHeader) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    VolumeManifest manifest;
    std::size_t start = kHeader.size();
    // A text that is nothing but the header has no further newline. The line is then empty and
    // fails the "volume " test, so `volumeEnd` is not used below.
    const std::size_t volumeEnd = text.find('\n', start);
    const std::string_view volumeLine = text.substr(start, volumeEnd - start);
    if (!volumeLine.starts_with("volume ")) {
        return std::nullopt;
    }
    auto volumeName = unescapedField(volumeLine.substr(7));
    if (!volumeName || !checkVolumeName(*volumeName)) {
        return std::nullopt;
    }
    manifest.volumeName = std::move(*volumeName);
    start = volumeEnd + 1;
    while (start < text.size()) {
        // Always finds a newline, because the text ends with one and `start` lies before its end.
        // A volume without items skips the loop and is accepted.
        const std::size_t end = text.find('\n', start);
        auto item = parseItem(text.substr(start, end - start));
        // Names must rise strictly, so this refuses a duplicate as well as a wrong order.
        if (!item || (!manifest.items.empty() && !(manifest.items.back().name < item->name))) {
            return std::nullopt;
        }
        manifest.items.push_back(std::move(*item));
        start = end + 1;
    }
    // Catches every spelling the field readers let through: a size of "007" reads as 7 and is
    // written back as "7", and uppercase digest digits come back in lowercase. Without it, one
    // list could have several texts.
    if (volumeManifestText(manifest) != text) {
        return std::nullopt;
    }
    return manifest;
}

Result<VolumeManifest> scanVolumeFolder(const std::string& folderPath,
                                        const std::string& volumeName) {
    if (auto named = checkVolumeName(volumeName); !named) {
        return named.error();
    }
    VolumeManifest manifest;
    manifest.volumeName = volumeName;
    UniqueFd root(
        open(trimmedPath(folderPath).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        return Error::fromErrno(folderPath + ": cannot be opened", errno);
    }
    // Comes back sorted by bytes, which is the order the manifest needs, so items are simply
    // appended.
    const auto names = folderEntries(root.get());
    if (!names) {
        return names.error().within(folderPath + ": cannot be read");
    }
    for (const std::string& name : *names) {
        // Hidden names cannot be listed, as parseItem would refuse them. They are left out without
        // a failure here, yet checkVolumeSignature refuses any in the volume besides the names it
        // knows as its own.
        if (name.front() == '.') {
            continue;
        }
        struct stat info {};
        if (fstatat(root.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::fromErrno(name + ": cannot be read", errno);
        }
        VolumeItem item;
        item.name = name;
        if (S_ISREG(info.st_mode)) {
            const auto facts = examineFile(root.get(), name, kUnbounded, true);
            if (!facts) {
                return facts.error();
            }
            item.kind = VolumeItemKind::file;
            item.executable = facts->executable;
            item.bytes = facts->bytes;
            item.digest = facts->digest;
        } else if (S_ISDIR(info.st_mode)) {
            const auto folder = openFolderAt(root.get(), name, name);
            if (!folder) {
                return folder.error();
            }
            // Counts everything below the folder, for a bundle its signature files too. A bundle
            // must therefore be signed before the volume is, and signing it again calls for a new
            // volume manifest.
            const auto measure = measureFolder(folder->get(), name, kUnbounded, kUnbounded);
            if (!measure) {
                return measure.error();
            }
            item.entries = measure->entries;
            item.bytes = measure->bytes;
            item.kind = isBundleName(name) ? VolumeItemKind::bundle : VolumeItemKind::folder;
            // A bundle is represented by its signed manifest, any other folder by a manifest text
            // made on the spot.
            const auto digest =
                item.kind == VolumeItemKind::bundle
                    ? bundleManifestDigest(folder->get(), name, kMaxBundleManifestSize)
                    : folderDigest(folder->get(), name);
            if (!digest) {
                return item.kind == VolumeItemKind::bundle
                           ? Error(digest.error().text() + " (sign the bundle first)")
                           : digest.error();
            }
            item.digest = *digest;
        } else {
            // Links, devices, FIFOs and sockets at the top level end here, so a manifest never
            // leaves one out silently.
            return Error(name + ": only files and folders can be listed");
        }
        manifest.items.push_back(std::move(item));
    }
    return manifest;
}

Result<VolumeSignatureFiles> signVolumeFolder(const std::string& folderPath,
                                              const std::string& volumeName, const SecretKey& key) {
    // The scan hashes and signatureFileText signs without starting the library themselves, so it
    // has to happen first.
    if (sodium_init() < 0) {
        return Error("the signature library cannot start");
    }
    const auto manifest = scanVolumeFolder(folderPath, volumeName);
    if (!manifest) {
        return manifest.error();
    }
    VolumeSignatureFiles files;
    files.manifest = volumeManifestText(*manifest);
    files.signature = signatureFileText(files.manifest, key);
    return files;
}

Result<VolumeManifest> checkVolumeSignature(const std::string& mountPoint, const PublicKey& key) {
    const std::string path = trimmedPath(mountPoint);
    UniqueFd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        return Error::fromErrno(mountPoint + ": cannot be opened", errno);
    }
    const std::string manifestName(kVolumeManifestFileName);
    const std::string signatureName(kVolumeSignatureFileName);
    const auto manifestText =
        readSmall(root.get(), manifestName, manifestName, kMaxManifestFileSize);
    if (!manifestText) {
        return manifestText.error();
    }
    const auto signatureText =
        readSmall(root.get(), signatureName, signatureName, kMaxSignatureFileSize);
    if (!signatureText) {
        return signatureText.error();
    }
    // Comes before parsing, so only signed bytes are interpreted. It also starts the library,
    // which the hashing further down relies on.
    if (auto signedByKey =
            checkSignatureText(*signatureText, signatureName, *manifestText, manifestName, key);
        !signedByKey) {
        return signedByKey.error();
    }
    auto manifest = parseVolumeManifest(*manifestText);
    if (!manifest) {
        return Error(manifestName + ": is malformed");
    }
    // Ties the signature to the name the volume is mounted under. A manifest for "Tool" passes at
    // /Volumes/Tool and fails at "/Volumes/Tool 1".
    if (manifest->volumeName != lastComponent(path)) {
        return Error(manifestName + ": signed for the volume \"" + manifest->volumeName +
                     "\", not \"" + lastComponent(path) + "\"");
    }

    const auto names = folderEntries(root.get());
    if (!names) {
        return names.error().within(mountPoint + ": cannot be read");
    }
    // Finds what is on the volume but not in the manifest; the loop after it finds what is listed
    // but missing.
    for (const std::string& name : *names) {
        const bool own = name == ".VolumeName" || name == manifestName || name == signatureName;
        if (!own && !manifest->item(name)) {
            return Error(name + ": not in the signed manifest");
        }
    }

    // Every item's size first, so that an oversized one is refused before
    // anything is hashed; then the digests.
    std::vector<UniqueFd> folders(manifest->items.size());
    for (std::size_t i = 0; i < manifest->items.size(); ++i) {
        const VolumeItem& item = manifest->items[i];
        struct stat info {};
        if (fstatat(root.get(), item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return Error(item.name + ": missing from the volume");
            }
            return Error::fromErrno(item.name + ": cannot be read", errno);
        }
        const bool isFolder = S_ISDIR(info.st_mode);
        // A link is not a folder here, so it fails for a folder or bundle item. For a file item it
        // gets past this test, and examineFile then refuses to open it.
        if (isFolder != (item.kind != VolumeItemKind::file)) {
            return Error(item.name + ": is not a " + kindName(item.kind) +
                         " as its manifest states");
        }
        if (!isFolder) {
            if (const auto facts = examineFile(root.get(), item.name, item.bytes, false); !facts) {
                return facts.error();
            }
            continue;
        }
        auto folder = openFolderAt(root.get(), item.name, item.name);
        if (!folder) {
            return folder.error();
        }
        folders[i] = std::move(*folder);
        // The signed numbers serve as upper bounds, so the walk stops at the first excess. Fewer
        // entries or bytes pass here; a changed or removed entry shows in the second pass.
        if (const auto measure =
                measureFolder(folders[i].get(), item.name, item.entries, item.bytes);
            !measure) {
            return measure.error();
        }
    }
    for (std::size_t i = 0; i < manifest->items.size(); ++i) {
        const VolumeItem& item = manifest->items[i];
        // Only a start value, since the result needs one; each of the three branches assigns it
        // before it is read.
        Result<Digest> digest = Error("");
        if (item.kind == VolumeItemKind::file) {
            const auto facts = examineFile(root.get(), item.name, item.bytes, true);
            if (!facts) {
                return facts.error();
            }
            // The bound given to examineFile stops only larger files, so a shorter one is caught
            // here. The execute bit is compared because the digest covers content alone.
            if (facts->bytes != item.bytes || facts->executable != item.executable) {
                return Error(item.name + ": differs from its manifest");
            }
            digest = facts->digest;
        } else if (item.kind == VolumeItemKind::folder) {
            digest = folderDigest(folders[i].get(), item.name);
        } else {
            // The manifest is one of the files counted in the bundle's total, so that total bounds
            // it.
            digest = bundleManifestDigest(folders[i].get(), item.name, item.bytes);
        }
        if (!digest) {
            return digest.error();
        }
        if (*digest != item.digest) {
            return Error(item.name + ": content differs from its manifest");
        }
        if (item.kind == VolumeItemKind::bundle) {
            // The digest pins only the bundle's manifest; this holds the bundle's content to it.
            // The same key is used, so a bundle signed with another key fails even when the volume
            // lists it.
            if (auto bundle = checkBundleSignature(path + "/" + item.name, key); !bundle) {
                return insideItem(item.name, bundle.error());
            }
        }
    }
    // Handed out only after every item has passed, so the caller can rely on the names, kinds and
    // sizes in it.
    return std::move(*manifest);
}

}  // namespace platform::codesign
