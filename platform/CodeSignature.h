#pragma once

#include <memory>
#include <string>

#include "BundleSignature.h"
#include "VolumeManifest.h"

namespace platform {

// Whether the bundle at `bundlePath` is signed with the publisher key built
// into this application and matches its signed manifest exactly. The walk
// follows no link, so checking a bundle on an attached volume is safe.
Status verifyBundleSignature(const std::string& bundlePath);

// The same check against an explicit public key.
Status verifyBundleSignature(const std::string& bundlePath, const codesign::PublicKey& publicKey);

// The signed manifest of the attached volume at `mountPoint`, when it carries
// one signed with the publisher key and holds exactly the items it lists, as
// listed (VolumeManifest.h). A volume without one fails.
Result<codesign::VolumeManifest> verifyVolumeSignature(const std::string& mountPoint);

// The publisher's check as a service, so that what installs bundles can be
// tested with bundles nobody signed.
class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    virtual Status verifyBundleSignature(const std::string& bundlePath) = 0;
    virtual Result<codesign::VolumeManifest> verifyVolumeSignature(
        const std::string& mountPoint) = 0;
};

// verifyBundleSignature and verifyVolumeSignature with the publisher key
// built into this application.
std::unique_ptr<SignatureVerifier> makePublisherSignatureVerifier();

}  // namespace platform
