#pragma once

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

// The application's own services, for the process-wide objects that the
// design reaches through accessors (getInstance, shared) rather than from a
// maker that could hand them over.
Services applicationServices();

}  // namespace platform
