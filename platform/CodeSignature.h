#pragma once

#include <string>

namespace platform {

// The outcome of checking a bundle against the publisher's signature.
struct SignatureCheck {
    bool valid = false;
    // Empty when valid; otherwise what failed, for the log (never a secret).
    std::string failure;

    explicit operator bool() const { return valid; }
};

// Whether the bundle at `bundlePath` is signed with the publisher key built
// into this application and matches its signed manifest exactly.
SignatureCheck verifyBundleSignature(const std::string& bundlePath);

}  // namespace platform
