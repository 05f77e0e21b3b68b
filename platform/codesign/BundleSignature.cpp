/*
 * Signs an application bundle and checks such signatures, and turns keys into their file texts and
 * back. Signing and checking both scan the bundle through one open descriptor and check its links
 * with the same helper, so signing refuses what checking would refuse. Signing then writes the
 * manifest text and a signature over those exact bytes into Contents/_CodeSignature. Checking runs
 * the other way: the signature is verified over the raw manifest bytes, and only then is the
 * manifest parsed and compared with the disk. libsodium has to be started before a key is made or
 * used, which the entry points do through libraryReady.
 */
#include "BundleSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "FileIo.h"

namespace platform::codesign {

namespace {

// libsodium writes and reads these sizes through bare pointers, so the fixed arrays of the header
// must match its constants or calls would run past their ends.
static_assert(sizeof(PublicKey) == crypto_sign_PUBLICKEYBYTES);
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_SEEDBYTES == 32);

// Each header includes its newline, so a prefix match demands the whole version line: "signature
// 12" does not pass for "signature 1".
constexpr std::string_view kSignatureHeader = "ruvo-codesign signature 1\n";
constexpr std::string_view kSecretKeyHeader = "ruvo-codesign secret-key 1\n";
constexpr std::string_view kPublicKeyHeader = "ruvo-codesign public-key 1\n";
constexpr std::size_t kKeyIdBytes = 16;
// A well-formed signature file is 200 bytes: 26 of header, then 4 + 32 + 9 + 128 + 1 for the
// labels, the digits and the last newline. The bound only keeps a wrong file from being read
// whole.
constexpr std::size_t kMaxSignatureFileSize = 4096;
// Far above any real bundle's manifest; keeps a hostile one from taking all
// memory before its signature is even checked.
constexpr off_t kMaxManifestFileSize = 256 << 20;

// Used in failure texts only. The files themselves are opened by their bare names inside the
// signature folder's descriptor.
const std::string kManifestPath =
    std::string(kSignatureFolder) + "/" + std::string(kManifestFileName);
const std::string kSignaturePath =
    std::string(kSignatureFolder) + "/" + std::string(kSignatureFileName);

// sodium_init returns 0 the first time and 1 when the library already runs, so calling this before
// each operation is fine; only a negative result is a failure.
bool libraryReady() {
    return sodium_init() >= 0;
}

// Accepts exactly N * 2 hex digits in either case: 64 digits for a 32-byte key. No characters are
// skipped, so a space or newline fails. After a failure `bytes` may be partly written, so callers
// must drop it.
template <std::size_t N>
bool fromHex(std::string_view hex, std::array<unsigned char, N>& bytes) {
    std::size_t used = 0;
    return hex.size() == N * 2 &&
           sodium_hex2bin(bytes.data(), N, hex.data(), hex.size(), nullptr, &used, nullptr) == 0 &&
           used == N;
}

// The hex text of a one-line key file after its version line.
std::optional<std::string_view> keyFileBody(std::string_view text, std::string_view header) {
    if (!text.starts_with(header)) {
        return std::nullopt;
    }
    text.remove_prefix(header.size());
    // The header's own newline is gone by now, so a file that holds just the version line is
    // refused here. Only one newline is taken off; a second one stays in the body and makes it 65
    // characters, which fromHex refuses.
    if (!text.ends_with('\n')) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    return text;
}

// An open folder, or why it could not be opened as one: "<path>: <reason>".
Result<UniqueFd> openFolder(int parentFd, const char* name, const std::string& path) {
    UniqueFd folder(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) {
        return folder;
    }
    // fstatat below can overwrite errno, so the error of the open is kept first.
    const int error = errno;
    if (error == ENOENT) {
        return Error(path + ": missing", error);
    }
    struct stat info {};
    // The open has already failed; this lookup only picks a clearer failure text. If it fails too,
    // or finds a folder, the saved error is reported.
    if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return Error(path + ": is a symbolic link, not a folder");
        }
        if (!S_ISDIR(info.st_mode)) {
            return Error(path + ": is not a folder");
        }
    }
    return Error::fromErrno(path + ": cannot be opened", error);
}

Result<UniqueFd> openBundle(const std::string& bundlePath) {
    // A trailing "/" makes the kernel follow a link despite O_NOFOLLOW.
    std::string path = bundlePath;
    // Stops at one character so that "/" itself stays a path. Failure texts still show the path as
    // the caller gave it.
    while (path.size() > 1 && path.ends_with('/')) {
        path.pop_back();
    }
    return openFolder(AT_FDCWD, path.c_str(), bundlePath);
}

// The content of a regular file below an open folder, or why it has none.
Result<std::string> readSmallFile(int folderFd, std::string_view name, const std::string& path,
                                  off_t limit) {
    const std::string fileName(name);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. With it the open returns and the
    // type check below refuses the FIFO.
    UniqueFd file(
        openat(folderFd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return errno == ENOENT ? Error(path + ": missing", errno)
                               : Error::fromErrno(path + ": cannot be read", errno);
    }
    struct stat info {};
    // Asks about the open descriptor, not the name, so the file that is checked is the file that
    // is read even if the name is replaced meanwhile.
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Error(path + ": is not a regular file");
    }
    if (info.st_size > limit) {
        return Error(path + ": is too large");
    }
    // The size can grow after fstat, so the read is bounded too.
    auto bytes = readToEnd(file.get(), static_cast<std::size_t>(limit));
    // EFBIG means the file grew past the limit after fstat, so it gets the same text as one that
    // was too large from the start.
    if (!bytes) {
        return bytes.error().errorNumber() == EFBIG
                   ? Error(path + ": is too large")
                   : bytes.error().within(path + ": cannot be read");
    }
    return bytes;
}

// Fails when the signature folder holds something besides the signature's
// two files.
Status checkOnlySignatureFiles(int folderFd, const std::string& path, std::string_view reason) {
    const auto names = folderEntries(folderFd);
    if (!names) {
        return names.error().within(path + ": cannot be read");
    }
    // Names come sorted, so the same stray entry is reported on each run. A missing Manifest or
    // Signature passes here: signing is about to write them, and checking finds the gap when it
    // reads them.
    for (const std::string& name : *names) {
        if (name != kManifestFileName && name != kSignatureFileName) {
            return Error(path + "/" + name + ": " + std::string(reason));
        }
    }
    return {};
}

struct ParsedSignature {
    std::string keyId;
    std::array<unsigned char, crypto_sign_BYTES> signature{};
};

// Reads the fields by fixed position. After the header the text must be 4 + 32 + 9 + 128 + 1 = 174
// bytes; that is tested first, so each substr below stays in range.
std::optional<ParsedSignature> parseSignatureFile(std::string_view text) {
    if (!text.starts_with(kSignatureHeader)) {
        return std::nullopt;
    }
    text.remove_prefix(kSignatureHeader.size());
    constexpr std::string_view kKeyLabel = "key ";
    constexpr std::string_view kSignatureLabel = "\ned25519 ";
    const std::size_t keyIdDigits = kKeyIdBytes * 2;
    const std::size_t signatureDigits = crypto_sign_BYTES * 2;
    if (text.size() !=
            kKeyLabel.size() + keyIdDigits + kSignatureLabel.size() + signatureDigits + 1 ||
        !text.starts_with(kKeyLabel) || !text.ends_with('\n') ||
        text.substr(kKeyLabel.size() + keyIdDigits, kSignatureLabel.size()) != kSignatureLabel) {
        return std::nullopt;
    }
    ParsedSignature parsed;
    parsed.keyId = std::string(text.substr(kKeyLabel.size(), keyIdDigits));
    std::array<unsigned char, kKeyIdBytes> keyId{};
    // fromHex takes either case, so the key id is turned back into text and compared: "AB" would
    // come back as "ab" and be refused. The signature digits start at 174 - 1 - 128 = 45, right
    // after the second label.
    if (!fromHex(parsed.keyId, keyId) || hexText(keyId.data(), keyId.size()) != parsed.keyId ||
        !fromHex(text.substr(text.size() - 1 - signatureDigits, signatureDigits),
                 parsed.signature)) {
        return std::nullopt;
    }
    return parsed;
}

// Creates the file or empties an earlier one; a link under that name makes the open fail. Failures
// name the bare file, and the caller puts the folder in front.
Status writeFileIn(int folderFd, std::string_view name, std::string_view content) {
    const std::string fileName(name);
    UniqueFd file(openat(folderFd, fileName.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return Error::fromErrno(fileName, errno);
    }
    if (auto written = writeAll(file.get(), content); !written) {
        return written.error().within(fileName);
    }
    // Write errors can surface late, when data goes to the disk, so success is reported only after
    // fsync.
    if (fsync(file.get()) != 0) {
        return Error::fromErrno(fileName, errno);
    }
    return {};
}

// The bundle's entries when it is fit to be signed or checked, or why not.
Result<std::vector<ManifestEntry>> scanForSignature(int bundleFd) {
    auto entries = scanBundle(bundleFd);
    if (!entries) {
        return entries;
    }
    if (auto links = checkLinks(*entries); !links) {
        return links.error();
    }
    return entries;
}

}  // namespace

SecretKey::~SecretKey() {
    // sodium_memzero is used because a plain memset on an object about to die may be optimised
    // away. Copies hold their own bytes, and each is wiped by its own destructor.
    sodium_memzero(bytes_.data(), bytes_.size());
}

std::optional<SecretKey> SecretKey::fromSeed(const std::array<unsigned char, 32>& seed) {
    if (!libraryReady()) {
        return std::nullopt;
    }
    SecretKey key;
    PublicKey unused{};
    // Fills all 64 bytes: the seed, then the public key derived from it. The call also insists on
    // a separate public key output, which is dropped since publicKey() can take it from the second
    // half.
    crypto_sign_seed_keypair(unused.data(), key.bytes_.data(), seed.data());
    return key;
}

PublicKey SecretKey::publicKey() const {
    PublicKey key{};
    crypto_sign_ed25519_sk_to_pk(key.data(), bytes_.data());
    return key;
}

std::optional<KeyPair> generateKeyPair() {
    if (!libraryReady()) {
        return std::nullopt;
    }
    std::array<unsigned char, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    std::optional<SecretKey> secret = SecretKey::fromSeed(seed);
    // Wiped before the result is looked at, so the seed is cleared on the failure path as well.
    sodium_memzero(seed.data(), seed.size());
    if (!secret) {
        return std::nullopt;
    }
    return KeyPair{*secret, secret->publicKey()};
}

std::optional<PublicKey> publicKeyFromHex(std::string_view hex) {
    PublicKey key{};
    if (!fromHex(hex, key)) {
        return std::nullopt;
    }
    return key;
}

std::string keyIdOf(const PublicKey& key) {
    // The output length is an input of BLAKE2b, so this 16-byte hash is not the first half of the
    // 32-byte hash of the same key. Changing the length changes all key ids.
    std::array<unsigned char, kKeyIdBytes> id{};
    crypto_generichash(id.data(), id.size(), key.data(), key.size(), nullptr, 0);
    return hexText(id.data(), id.size());
}

std::string secretKeyFileText(const SecretKey& key) {
    // Writes only the first 32 of the 64 bytes, the seed. parseSecretKeyFile derives the rest
    // again, so the file cannot hold two halves that disagree.
    return std::string(kSecretKeyHeader) + hexText(key.data(), crypto_sign_SEEDBYTES) + "\n";
}

std::string publicKeyFileText(const PublicKey& key) {
    return std::string(kPublicKeyHeader) + hexText(key.data(), key.size()) + "\n";
}

std::optional<SecretKey> parseSecretKeyFile(std::string_view text) {
    const std::optional<std::string_view> body = keyFileBody(text, kSecretKeyHeader);
    std::array<unsigned char, 32> seed{};
    if (!body || !fromHex(*body, seed)) {
        return std::nullopt;
    }
    std::optional<SecretKey> key = SecretKey::fromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::optional<PublicKey> parsePublicKeyFile(std::string_view text) {
    const std::optional<std::string_view> body = keyFileBody(text, kPublicKeyHeader);
    return body ? publicKeyFromHex(*body) : std::nullopt;
}

// Expects the library to be started already; signBundle and signVolumeFolder do that before they
// call it. The key id comes from the key's own public half, so the two lines of the text belong
// together.
std::string signatureFileText(std::string_view manifest, const SecretKey& key) {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                         key.data());
    return std::string(kSignatureHeader) + "key " + keyIdOf(key.publicKey()) + "\ned25519 " +
           hexText(signature.data(), signature.size()) + "\n";
}

Status checkSignatureText(std::string_view signatureText, const std::string& signaturePath,
                          std::string_view signedText, const std::string& signedPath,
                          const PublicKey& key) {
    if (!libraryReady()) {
        return Error("the signature library cannot start");
    }
    const std::optional<ParsedSignature> signature = parseSignatureFile(signatureText);
    if (!signature) {
        return Error(signaturePath + ": is malformed");
    }
    // Compared before the signature so that a wrong key gets a failure of its own. A matching id
    // proves nothing yet: the verification below still has to pass.
    if (signature->keyId != keyIdOf(key)) {
        return Error(signaturePath + ": signed with another key (key id " + signature->keyId +
                     ", expected " + keyIdOf(key) + ")");
    }
    if (crypto_sign_verify_detached(signature->signature.data(),
                                    reinterpret_cast<const unsigned char*>(signedText.data()),
                                    signedText.size(), key.data()) != 0) {
        return Error(signedPath + ": does not match its signature");
    }
    return {};
}

Status signBundle(const std::string& bundlePath, const SecretKey& key) {
    if (!libraryReady()) {
        return Error("the signature library cannot start");
    }
    const auto bundle = openBundle(bundlePath);
    if (!bundle) {
        return bundle.error();
    }
    // Scanned before anything is made on disk, so a bundle that is refused here stays untouched.
    // The scan leaves out the signature folder, so creating it afterwards does not outdate the
    // entries.
    const auto entries = scanForSignature(bundle->get());
    if (!entries) {
        return entries.error();
    }
    // Contents and _CodeSignature are opened one after the other because O_NOFOLLOW guards only
    // the last component of a path; in a single open, a link in place of Contents would be
    // followed.
    const auto contents = openFolder(bundle->get(), "Contents", "Contents");
    if (!contents) {
        return contents.error();
    }
    const std::string folderPath(kSignatureFolder);
    // EEXIST is the normal case when signing again. It also covers a file or link under that name,
    // which openFolder refuses next.
    if (mkdirat(contents->get(), "_CodeSignature", 0755) != 0 && errno != EEXIST) {
        return Error::fromErrno(folderPath + ": cannot be made", errno);
    }
    const auto signatureFolder = openFolder(contents->get(), "_CodeSignature", folderPath);
    if (!signatureFolder) {
        return signatureFolder.error();
    }
    const int signatureFd = signatureFolder->get();
    if (auto alone = checkOnlySignatureFiles(signatureFd, folderPath,
                                             "is not part of a signature; remove it first");
        !alone) {
        return alone;
    }

    // This one string is both written and signed, so the file holds exactly the signed bytes.
    const std::string manifest = manifestText(*entries);
    Status written = writeFileIn(signatureFd, kManifestFileName, manifest);
    if (written) {
        // Written second: if this fails after the bundle has changed, an earlier signature is left
        // beside the new manifest and does not match it, so the check fails.
        written = writeFileIn(signatureFd, kSignatureFileName, signatureFileText(manifest, key));
    }
    if (!written) {
        return written.error().within(folderPath);
    }
    return {};
}

Status checkBundleSignature(const std::string& bundlePath, const PublicKey& key) {
    if (!libraryReady()) {
        return Error("the signature library cannot start");
    }
    const auto bundle = openBundle(bundlePath);
    if (!bundle) {
        return bundle.error();
    }
    const auto contents = openFolder(bundle->get(), "Contents", "Contents");
    if (!contents) {
        return contents.error();
    }
    const std::string folderPath(kSignatureFolder);
    const auto signatureFolder = openFolder(contents->get(), "_CodeSignature", folderPath);
    if (!signatureFolder) {
        return signatureFolder.error();
    }
    const int signatureFd = signatureFolder->get();

    // Nothing unsigned may ride along in the signature's own folder.
    if (auto alone = checkOnlySignatureFiles(signatureFd, folderPath, "not in the signed manifest");
        !alone) {
        return alone;
    }
    const auto signatureText =
        readSmallFile(signatureFd, kSignatureFileName, kSignaturePath, kMaxSignatureFileSize);
    if (!signatureText) {
        return signatureText.error();
    }
    const auto manifest =
        readSmallFile(signatureFd, kManifestFileName, kManifestPath, kMaxManifestFileSize);
    if (!manifest) {
        return manifest.error();
    }
    if (auto signedByKey =
            checkSignatureText(*signatureText, kSignaturePath, *manifest, kManifestPath, key);
        !signedByKey) {
        return signedByKey;
    }
    // Parsed only once the signature has matched, so nothing in the manifest is acted on before
    // its bytes are known to come from the key's holder.
    const std::optional<std::vector<ManifestEntry>> signedEntries = parseManifest(*manifest);
    if (!signedEntries) {
        return Error(kManifestPath + ": is malformed");
    }
    if (auto links = checkLinks(*signedEntries); !links) {
        return links;
    }

    // Hashing the whole bundle is the costly part, so it comes after all the checks on the two
    // small files.
    const auto diskEntries = scanForSignature(bundle->get());
    if (!diskEntries) {
        return diskEntries.error();
    }
    return compareEntries(*signedEntries, *diskEntries);
}

}  // namespace platform::codesign
