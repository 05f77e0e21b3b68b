#include "NavigationPolicy.h"

#include <cctype>

#include "LocalPages.h"

namespace NavigationPolicy {

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

std::optional<std::string> schemeOf(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    if (!std::isalpha(static_cast<unsigned char>(address[0]))) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return address.substr(0, colon);
}

Decision decide(const NavigationAction& action, bool webServerConfigured,
                const std::optional<std::string>& webServerName) {
    const bool groupA =
        action.navigationType == NavigationType::Reload ||
        (action.navigationType == NavigationType::Other && action.sourceIsMainFrame);
    if (groupA) {
        if (!action.url) {
            return Decision::Cancel;
        }
        if (webServerConfigured && contains(*action.url, webServerName.value_or(std::string()))) {
            return Decision::Allow;
        }
        if (LocalPages::isNamedIn(*action.url)) {
            return Decision::Allow;
        }
        return Decision::Cancel;
    }
    if (action.url && schemeOf(*action.url) == std::optional<std::string>(kDeepLinkScheme)) {
        return Decision::OpenOnDesktopAndCancel;
    }
    return Decision::Allow;
}

}  // namespace NavigationPolicy
