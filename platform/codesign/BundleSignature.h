#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "BundleManifest.h"
#include "Result.h"

// Ed25519 signatures over a bundle's manifest (see BundleManifest.h).
//
// A signed bundle holds two files in Contents/_CodeSignature/ and nothing else:
//
//   Manifest   the manifest text, exactly the bytes that were signed;
//   Signature  "ruvo-codesign signature 1\n"
//              "key <key id>\n"
//              "ed25519 <128 lowercase hex digits of the detached signature>\n"
//
// The key id is the 32 lowercase hex digits of the BLAKE2b-128 hash of the
// 32-byte public key. It only names the key in failure texts; the signature
// itself decides.
//
// Key files, one line of text after a version line:
//
//   secret: "ruvo-codesign secret-key 1\n<64 hex digits of the Ed25519 seed>\n"
//   public: "ruvo-codesign public-key 1\n<64 hex digits of the public key>\n"
namespace platform {

namespace codesign {

inline constexpr std::string_view kManifestFileName = "Manifest";
inline constexpr std::string_view kSignatureFileName = "Signature";

using PublicKey = std::array<unsigned char, 32>;

// The libsodium form of an Ed25519 secret key (seed, then public key); wiped
// from memory when it goes.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;

    static std::optional<SecretKey> fromSeed(const std::array<unsigned char, 32>& seed);

    const unsigned char* data() const { return bytes_.data(); }
    PublicKey publicKey() const;

private:
    std::array<unsigned char, 64> bytes_{};
};

struct KeyPair {
    SecretKey secretKey;
    PublicKey publicKey{};
};

// Absent only when the library cannot start (no random source).
std::optional<KeyPair> generateKeyPair();

// 64 hex digits, either case; absent for anything else.
std::optional<PublicKey> publicKeyFromHex(std::string_view hex);
std::string keyIdOf(const PublicKey& key);

std::string secretKeyFileText(const SecretKey& key);
std::string publicKeyFileText(const PublicKey& key);
std::optional<SecretKey> parseSecretKeyFile(std::string_view text);
std::optional<PublicKey> parsePublicKeyFile(std::string_view text);

// The Signature file's text for a manifest text.
std::string signatureFileText(std::string_view manifest, const SecretKey& key);

// Fails when `signatureText`, a Signature file's text, is not a signature of
// `signedText` with `key`; the paths name the two texts in the failure.
Status checkSignatureText(std::string_view signatureText, const std::string& signaturePath,
                          std::string_view signedText, const std::string& signedPath,
                          const PublicKey& key);

// Writes a fresh manifest and signature into the bundle's
// Contents/_CodeSignature/, replacing an earlier signature. Refuses a bundle
// that verification would refuse whatever its signature.
Status signBundle(const std::string& bundlePath, const SecretKey& key);

// Whether the bundle's signature checks with `key` and the bundle on disk
// matches its manifest exactly. A failure says what failed, "<entry>:
// <reason>" with the entry's path relative to the bundle, for the log (never
// a secret).
Status checkBundleSignature(const std::string& bundlePath, const PublicKey& key);

}  // namespace codesign
}  // namespace platform
