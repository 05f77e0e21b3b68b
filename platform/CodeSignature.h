#pragma once

#include <string>

#include "BundleSignature.h"

namespace platform {

// Whether the bundle at `bundlePath` is signed with the publisher key built
// into this application and matches its signed manifest exactly. The walk
// follows no link, so checking a bundle on an attached volume is safe.
Status verifyBundleSignature(const std::string& bundlePath);

// The same check against an explicit public key.
Status verifyBundleSignature(const std::string& bundlePath, const codesign::PublicKey& publicKey);

}  // namespace platform
