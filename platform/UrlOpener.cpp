/*
 * Opens addresses through GIO's default-application launcher, behind the UrlOpener interface.
 */
#include "UrlOpener.h"

#include <gio/gio.h>

#include "NoDestructor.h"

namespace platform {

namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool openUrl(const std::string& address) override {
        // No GError is requested, so a failure's reason is dropped and only false comes back.
        return g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
    }
};

}  // namespace

std::unique_ptr<UrlOpener> makeDesktopUrlOpener() {
    return std::make_unique<DesktopUrlOpener>();
}

}  // namespace platform
