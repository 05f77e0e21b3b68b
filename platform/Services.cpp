/*
 * Turns sets of owned services into sets of plain references, and holds the one set the process
 * shares. That shared set is filled once, by installApplicationServices or by the first
 * applicationServices call that finds it empty, and is not replaced afterwards. Both paths take
 * the same mutex.
 */
#include "Services.h"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "NoDestructor.h"

namespace platform {

namespace {

// An owned service wins over the fallback; with neither it throws, since a reference cannot be
// bound to nothing.
template <class Service>
Service& either(const std::unique_ptr<Service>& own, Service* fallback) {
    if (own) {
        return *own;
    }
    if (fallback == nullptr) {
        throw std::invalid_argument("a service set without every service");
    }
    return *fallback;
}

// With no fallback, every slot must be filled.
Services referencesTo(const ServiceSet& set, const Services* fallback) {
// The null test must come first, as `fallback->name` cannot be read through a null pointer.
#define RUVO_SLOT(name) either(set.name, fallback != nullptr ? &fallback->name : nullptr)
    return Services{RUVO_SLOT(http),       RUVO_SLOT(files),     RUVO_SLOT(preferences),
                    RUVO_SLOT(diskImages), RUVO_SLOT(urlOpener), RUVO_SLOT(credentials),
                    RUVO_SLOT(alerts),     RUVO_SLOT(scripts),   RUVO_SLOT(pathMonitors),
                    RUVO_SLOT(proxyPane),  RUVO_SLOT(launcher),  RUVO_SLOT(sessionBus),
                    RUVO_SLOT(signatures)};
#undef RUVO_SLOT
}

// `services` refers to what `set` owns, so both are filled under `mutex`, `set` first.
struct ApplicationSet {
    std::mutex mutex;
    std::optional<ServiceSet> set;
    std::optional<Services> services;
};

ApplicationSet& applicationSet() {
    static NoDestructor<ApplicationSet> application;
    return application.get();
}

}  // namespace

Services ServiceSet::services() const {
    // Asked for even when no slot is empty, so this call can itself make the application's set,
    // after which installApplicationServices returns false.
    const Services application = applicationServices();
    return referencesTo(*this, &application);
}

ServiceSet makeDesktopServices(PreferenceLayers layers) {
    ServiceSet set;
    set.http = makeCurlHttpClient();
    set.files = std::make_unique<FileManager>();
    set.preferences = Preferences::create(std::move(layers));
    set.diskImages = makeBundledDiskImageTool();
    set.urlOpener = makeDesktopUrlOpener();
    set.credentials = CredentialStore::createSecretService();
    set.alerts = makeUnansweredAlertPresenter();
    set.scripts = std::make_unique<BashScriptRunner>();
    set.pathMonitors = makeGioNetworkPathMonitorFactory();
    set.proxyPane = makeDesktopProxySettingsPane();
    set.launcher = makeDetachedLauncher();
    set.sessionBus = makeDesktopSessionBus();
    set.signatures = makePublisherSignatureVerifier();
    return set;
}

bool installApplicationServices(ServiceSet set) {
    // Checked before the lock: an incomplete set is a caller's fault.
    static_cast<void>(referencesTo(set, nullptr));
    auto& application = applicationSet();
    std::lock_guard lock(application.mutex);
    if (application.set) {
        return false;
    }
    application.set.emplace(std::move(set));
    application.services.emplace(referencesTo(*application.set, nullptr));
    return true;
}

Services applicationServices() {
    auto& application = applicationSet();
    std::lock_guard lock(application.mutex);
    if (!application.set) {
        // The set is made with the mutex held, so no maker called here may ask for
        // applicationServices: a std::mutex cannot be locked again by its owner.
        application.set.emplace(makeDesktopServices(PreferenceLayers::forDomain(RUVO_APP_ID, {})));
        application.services.emplace(referencesTo(*application.set, nullptr));
    }
    return *application.services;
}

}  // namespace platform
