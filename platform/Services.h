#pragma once

#include <memory>

#include "Alert.h"
#include "CodeSignature.h"
#include "CredentialStore.h"
#include "DiskImage.h"
#include "FileManager.h"
#include "HttpClient.h"
#include "Launcher.h"
#include "NetworkPathMonitor.h"
#include "Preferences.h"
#include "ProxySettingsPane.h"
#include "ScriptRunner.h"
#include "SessionBus.h"
#include "UrlOpener.h"

namespace platform {

// The OS services, each behind its interface, handed to what uses them when
// it is made; a test builds a set of its own with the fakes it needs. The
// set only refers to the services: whoever builds it keeps them alive for as
// long as anything made with it.
struct Services {
    HttpClient& http;
    FileManager& files;
    Preferences& preferences;
    DiskImageTool& diskImages;
    UrlOpener& urlOpener;
    CredentialStore& credentials;
    AlertPresenter& alerts;
    ScriptRunner& scripts;
    NetworkPathMonitorFactory& pathMonitors;
    ProxySettingsPane& proxyPane;
    Launcher& launcher;
    SessionBus& sessionBus;
    SignatureVerifier& signatures;
};

// One service of each kind, owned: the application's set that main builds,
// or a test's own. A slot left empty stands for the application's service of
// that kind when the set is read.
struct ServiceSet {
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<FileManager> files;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<DiskImageTool> diskImages;
    std::unique_ptr<UrlOpener> urlOpener;
    std::unique_ptr<CredentialStore> credentials;
    std::unique_ptr<AlertPresenter> alerts;
    std::unique_ptr<ScriptRunner> scripts;
    std::unique_ptr<NetworkPathMonitorFactory> pathMonitors;
    std::unique_ptr<ProxySettingsPane> proxyPane;
    std::unique_ptr<Launcher> launcher;
    std::unique_ptr<SessionBus> sessionBus;
    std::unique_ptr<SignatureVerifier> signatures;

    // The set's services, the application's in its empty slots. The set
    // must outlive whatever is made with them.
    Services services() const;
};

// The desktop's implementation of every service, with the preferences on
// `layers`. Alerts are answered as dismissed until a desktop presenter takes
// their slot.
ServiceSet makeDesktopServices(PreferenceLayers layers);

// Makes `set`, whose every slot is filled, the application's services for
// the rest of the process. main does this once, before anything reads them;
// a set is never replaced, so false (and nothing changes) once they have
// been read or installed.
bool installApplicationServices(ServiceSet set);

// The application's services, for the process-wide objects that the design
// reaches through accessors (getInstance, shared) rather than from a maker
// that could hand them over: the set main installed or, in a program that
// installed none, the desktop's on the built-in domain's default places,
// made at the first call.
Services applicationServices();

}  // namespace platform
