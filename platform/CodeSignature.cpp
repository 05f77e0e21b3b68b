#include "CodeSignature.h"

namespace platform {

SignatureCheck verifyBundleSignature(const std::string&) {
    return {false, "signature checks are not built yet"};
}

}  // namespace platform
