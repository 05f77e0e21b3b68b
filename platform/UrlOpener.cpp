#include "UrlOpener.h"

#include <gio/gio.h>

#include "NoDestructor.h"
#include "StandardInstance.h"

namespace platform {

namespace {

class DesktopUrlOpener final : public UrlOpener {
public:
    bool openUrl(const std::string& address) override {
        return g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
    }
};

StandardInstance<UrlOpener>& standardOpener() {
    static NoDestructor<StandardInstance<UrlOpener>> slot(makeDesktopUrlOpener);
    return slot.get();
}

}  // namespace

std::unique_ptr<UrlOpener> makeDesktopUrlOpener() {
    return std::make_unique<DesktopUrlOpener>();
}

UrlOpener& UrlOpener::standard() {
    return standardOpener().get();
}

void UrlOpener::installStandard(std::unique_ptr<UrlOpener> opener) {
    standardOpener().install(std::move(opener));
}

}  // namespace platform
