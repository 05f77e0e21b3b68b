#include "Services.h"

#include "NoDestructor.h"

namespace platform {

Services applicationServices() {
    static NoDestructor<std::unique_ptr<Launcher>> launcher(makeDetachedLauncher());
    static NoDestructor<std::unique_ptr<SessionBus>> sessionBus(makeDesktopSessionBus());
    static NoDestructor<std::unique_ptr<SignatureVerifier>> signatures(
        makePublisherSignatureVerifier());
    return Services{HttpClient::standard(),
                    FileManager::defaultManager(),
                    Preferences::standard(),
                    DiskImageTool::standard(),
                    UrlOpener::standard(),
                    CredentialStore::standard(),
                    AlertPresenter::standard(),
                    ScriptRunner::standard(),
                    NetworkPathMonitorFactory::standard(),
                    ProxySettingsPane::standard(),
                    *launcher.get(),
                    *sessionBus.get(),
                    *signatures.get()};
}

}  // namespace platform
