#pragma once

#include <memory>
#include <string>

namespace platform {

// Hands an address to the desktop, which opens it in the user's default
// application for its scheme (the default browser for a web address), as
// xdg-open would choose it.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    // True when the desktop accepted the address; false when no application
    // handles its scheme or the launch failed.
    virtual bool openUrl(const std::string& address) = 0;
};

// The GIO implementation (g_app_info_launch_default_for_uri).
std::unique_ptr<UrlOpener> makeDesktopUrlOpener();

}  // namespace platform
