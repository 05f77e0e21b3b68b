/*
 * Sorts a navigation into allow, cancel or hand to the desktop, from the arguments alone and with
 * no state kept. The address is parsed once, then the tests run in order: https for the web
 * server, the short list for reloads and main-frame script loads, and last the deep link test for
 * the rest.
 */
#include "NavigationPolicy.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "LocalPages.h"
#include "Url.h"

namespace NavigationPolicy {

namespace {

bool sameHost(std::string_view a, std::string_view b) {
    // Passing both ends makes hosts of different lengths unequal instead of reading past the
    // shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The address goes to the web server itself, over whatever scheme.
bool isWebServerAddress(const std::optional<platform::Url>& url,
                        const std::optional<std::string>& webServerName) {
    return url && webServerName && !webServerName->empty() && sameHost(url->host, *webServerName);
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
    // "example.com:443" yields "example.com", while "a/b:80" stops at the slash and yields
    // nothing.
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
    // An address that does not parse matches no web server, but the later tests still read its raw
    // text.
    const auto url = action.url ? platform::Url::parse(*action.url) : std::nullopt;
    // The join page's address carries the deployment token: the web server
    // is reached over https or not at all, whatever started the navigation.
    if (isWebServerAddress(url, webServerName) && url->scheme != "https") {
        return Decision::Cancel;
    }
    if (groupA) {
        if (!action.url) {
            return Decision::Cancel;
        }
        // The scheme is https by now, since any other has already been cancelled.
        if (webServerConfigured && isWebServerAddress(url, webServerName)) {
            return Decision::Allow;
        }
        if (LocalPages::isNamedIn(*action.url)) {
            return Decision::Allow;
        }
        return Decision::Cancel;
    }
    // A deep link from a reload or main-frame script never gets here: it was cancelled above,
    // unopened.
    if (action.url && schemeOf(*action.url) == std::optional<std::string>(kDeepLinkScheme)) {
        return Decision::OpenOnDesktopAndCancel;
    }
    return Decision::Allow;
}

}  // namespace NavigationPolicy
