#include "AppDelegate.h"

#include "FileManager.h"
#include "SessionDetails.h"
#include "Utils.h"

AppDelegate::AppDelegate() : logHandler_(std::make_unique<LogHandler>()) {}

void AppDelegate::awakeFromNib() {
    Utils::createPellarDirectoriesWithLogHandler(*logHandler_);
    Utils::parseCommandLineArgs();
    SessionDetails::getInstance().setDefaultRuvoDirectoryManager(
        &platform::FileManager::defaultManager());
}
