/*
 * Decodes the publisher key compiled in as hex text and passes it, with a bundle path or mount
 * point, to the codesign checks, whose result is returned unchanged; the verifier class forwards
 * to these same free functions.
 */
#include "CodeSignature.h"

#include <string_view>

namespace platform {

namespace {

// The build setting: 64 hex digits of the publisher's Ed25519 public key.
constexpr std::string_view kPublisherPublicKey = RUVO_PUBLISHER_PUBLIC_KEY;

}  // namespace

Status verifyBundleSignature(const std::string& bundlePath) {
    const std::optional<codesign::PublicKey> publisherKey =
        codesign::publicKeyFromHex(kPublisherPublicKey);
    // A key text that does not decode ends the check here, before the bundle is looked at, so such
    // a build accepts no bundle.
    if (!publisherKey) {
        return Error("this application carries no valid publisher key");
    }
    return codesign::checkBundleSignature(bundlePath, *publisherKey);
}

// Does not touch the built-in key, so it works even where that one fails to decode.
Status verifyBundleSignature(const std::string& bundlePath, const codesign::PublicKey& publicKey) {
    return codesign::checkBundleSignature(bundlePath, publicKey);
}

Result<codesign::VolumeManifest> verifyVolumeSignature(const std::string& mountPoint) {
    const std::optional<codesign::PublicKey> publisherKey =
        codesign::publicKeyFromHex(kPublisherPublicKey);
    if (!publisherKey) {
        return Error("this application carries no valid publisher key");
    }
    return codesign::checkVolumeSignature(mountPoint, *publisherKey);
}

namespace {

class PublisherSignatureVerifier final : public SignatureVerifier {
public:
    Status verifyBundleSignature(const std::string& bundlePath) override {
        // The qualifier is needed: the bare name would find this member first and call itself
        // without end.
        return platform::verifyBundleSignature(bundlePath);
    }
    Result<codesign::VolumeManifest> verifyVolumeSignature(const std::string& mountPoint) override {
        return platform::verifyVolumeSignature(mountPoint);
    }
};

}  // namespace

std::unique_ptr<SignatureVerifier> makePublisherSignatureVerifier() {
    return std::make_unique<PublisherSignatureVerifier>();
}

}  // namespace platform
