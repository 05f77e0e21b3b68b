#include "UrlOpener.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <vector>

#include "NoDestructor.h"

namespace platform {

namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

class DesktopUrlOpener final : public UrlOpener {
public:
    bool openUrl(const std::string& address) override {
        GError* rawError = nullptr;
        const bool opened = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &rawError);
        std::unique_ptr<GError, GErrorFree> error(rawError);
        return opened;
    }
};

struct StandardOpener {
    std::mutex mutex;
    std::unique_ptr<UrlOpener> opener;
    // Replaced openers stay alive: a caller may still hold the reference
    // that standard() gave it.
    std::vector<std::unique_ptr<UrlOpener>> retired;
};

StandardOpener& standardOpener() {
    static NoDestructor<StandardOpener> slot;
    return slot.get();
}

}  // namespace

std::unique_ptr<UrlOpener> makeDesktopUrlOpener() {
    return std::make_unique<DesktopUrlOpener>();
}

UrlOpener& UrlOpener::standard() {
    StandardOpener& slot = standardOpener();
    std::lock_guard lock(slot.mutex);
    if (!slot.opener) {
        slot.opener = makeDesktopUrlOpener();
    }
    return *slot.opener;
}

void UrlOpener::installStandard(std::unique_ptr<UrlOpener> opener) {
    StandardOpener& slot = standardOpener();
    std::lock_guard lock(slot.mutex);
    if (slot.opener) {
        slot.retired.push_back(std::move(slot.opener));
    }
    slot.opener = std::move(opener);
}

}  // namespace platform
