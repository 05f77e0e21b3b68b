#include "AppDelegate.h"

#include "ApiHandler.h"
#include "BackgroundQueue.h"
#include "FileManager.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Preferences.h"
#include "RuvoAppUpgrader.h"
#include "SessionDetails.h"
#include "Utils.h"

AppDelegate::AppDelegate(GApplication* application)
    : logHandler_(std::make_unique<LogHandler>()), application_(application) {}

AppDelegate::~AppDelegate() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void AppDelegate::applicationDidFinishLaunching() {
    BackgroundQueue::dispatchAsync([] {
        RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();

        auto& preferences = platform::Preferences::standard();
        preferences.setBool(kOfflineWebCacheKey, true);
        preferences.synchronize(platform::Preferences::Level::User);

        ApiHandler::getInstance().checkPellarUpdateWithCompletion([](bool answered) {
            if (answered) {
                platform::Log::printLine(kUpdateAvailableLine);
            }
        });
    });
}

void AppDelegate::applicationWillFinishLaunching() {
    Utils::findCurrentAppPath();
    Utils::getRuvoPellarAppVersion();
    platform::NotificationCenter::defaultCenter().addObserver(this, kTerminateNotification,
                                                              [this] { terminateApp(); });
}

void AppDelegate::applicationWillTerminate() {}

void AppDelegate::terminateApp() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    Utils::updatePellarIfNeeded();
    if (application_ != nullptr) {
        g_application_quit(application_);
    }
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    platform::NotificationCenter::defaultCenter().postNotificationName(kTerminateNotification);
    return true;
}

void AppDelegate::awakeFromNib() {
    Utils::createPellarDirectoriesWithLogHandler(*logHandler_);
    Utils::parseCommandLineArgs();
    SessionDetails::getInstance().setDefaultRuvoDirectoryManager(
        &platform::FileManager::defaultManager());
}
