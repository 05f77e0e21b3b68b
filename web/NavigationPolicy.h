#pragma once

#include <optional>
#include <string>

// Which navigations the window's web view may perform, and which addresses
// leave the application for the desktop. Free of any web engine's types, so
// the decision is tested on its own and the window only maps its engine's
// values onto these.
namespace NavigationPolicy {

// How a navigation started, numbered as the decision's callers number it.
enum class NavigationType : int {
    Other = -1,  // started by script or by the application itself
    LinkActivated = 0,
    FormSubmitted = 1,
    BackForward = 2,
    Reload = 3,
    FormResubmitted = 4,
};

struct NavigationAction {
    NavigationType navigationType = NavigationType::Other;
    // An action that names no source frame counts as not coming from the
    // main frame.
    bool sourceIsMainFrame = false;
    // The requested address, absent when the request has none.
    std::optional<std::string> url;
};

enum class Decision {
    Allow,
    Cancel,
    // Hand the address to the desktop (a deep link), then cancel.
    OpenOnDesktopAndCancel,
};

// The scheme of deep links, compared exactly, capitals being another scheme.
inline constexpr const char* kDeepLinkScheme = "ruvojoin";

// Reloads, and navigations that script or the application start in the main
// frame (a server's redirect of them included), may only go to the web
// server's own addresses over https or to the two local pages. Every other
// navigation is allowed wherever it goes, except to the web server over
// anything but https, and except a deep link, which the desktop opens
// instead. Host names compare without regard to case.
Decision decide(const NavigationAction& action, bool webServerConfigured,
                const std::optional<std::string>& webServerName);

// The scheme of an address as written (case kept): the text before the
// first ":" when it is a valid scheme, otherwise absent.
std::optional<std::string> schemeOf(const std::string& address);

}  // namespace NavigationPolicy
