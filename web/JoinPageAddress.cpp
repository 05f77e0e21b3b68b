#include "JoinPageAddress.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "Log.h"
#include "SessionDetails.h"
#include "Url.h"

namespace JoinPage {

namespace {

// Unicode's White_Space characters, the line breaks among them included: a
// value pasted from a document may carry a no-break or ideographic space that
// an ASCII-only trim would keep.
bool isWhiteSpaceOrNewline(std::uint32_t codePoint) {
    switch (codePoint) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return (codePoint >= 0x0009 && codePoint <= 0x000D) || codePoint == 0x0020 ||
                   (codePoint >= 0x2000 && codePoint <= 0x200A);
    }
}

// The code point that starts at `text[at]` and the number of bytes it takes;
// a byte that does not start a well-formed sequence is taken alone, so it
// never counts as white space.
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (byte < 0x80) {
        return {byte, 1};
    } else if ((byte & 0xE0) == 0xC0) {
        length = 2;
        value = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        value = byte & 0x0F;
    } else {
        return {0xFFFD, 1};
    }
    if (at + length > text.size()) {
        return {0xFFFD, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Whether anything but white space and line breaks is left once both ends
// are trimmed: the same as holding one character that is not white space.
bool hasContent(const std::optional<std::string>& value) {
    if (!value) {
        return false;
    }
    const std::string_view text = *value;
    for (std::size_t at = 0; at < text.size();) {
        const auto [codePoint, length] = codePointAt(text, at);
        if (!isWhiteSpaceOrNewline(codePoint)) {
            return true;
        }
        at += length;
    }
    return false;
}

}  // namespace

Deployment Deployment::current() {
    const auto& session = SessionDetails::getInstance();
    return {session.webServerName(), session.pathForPellar(), session.pellarToken()};
}

bool isWebServerConfigured(const Deployment& deployment) {
    return hasContent(deployment.webServerName) && hasContent(deployment.pathForPellar);
}

namespace {

// The address in its two parts: what configuration chose, and the token.
std::string configuredPart(const Deployment& deployment) {
    return deployment.webServerName.value_or(std::string()) + "/" +
           deployment.pathForPellar.value_or(std::string());
}

std::optional<std::string> presentToken(const Deployment& deployment) {
    if (deployment.pellarToken && deployment.pellarToken->empty()) {
        return std::nullopt;
    }
    return deployment.pellarToken;
}

}  // namespace

std::string address(const Deployment& deployment) {
    std::string text = "https://" + configuredPart(deployment);
    if (const auto token = presentToken(deployment)) {
        text += "?pellar_token=" + *token;
    }
    return text;
}

// The query value is masked whole, and the token wherever else configuration
// repeats it; the fixed texts around them are never searched, so a short
// token cannot eat into "https" or "pellar_token".
std::string redactedAddress(const Deployment& deployment) {
    const auto token = presentToken(deployment);
    std::string text = "https://" + platform::redactedWithin(configuredPart(deployment), token);
    if (token) {
        text += "?pellar_token=" + std::string(platform::kRedactionMask);
    }
    return text;
}

bool isParsableAddress(const std::string& text) {
    static constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyz"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "0123456789-._~:/?#[]@!$&'()*+,;=%";
    return text.find_first_not_of(kAllowed) == std::string::npos &&
           platform::Url::parse(text).has_value();
}

}  // namespace JoinPage
