#pragma once

#include <memory>

#include "LogHandler.h"

// Brings the application up in its fixed order: logging and folders first,
// then the deployment configuration.
class AppDelegate {
public:
    AppDelegate();

    // Starts logging, creates the working folders and reads the launch
    // configuration into the session store.
    void awakeFromNib();

    LogHandler& logHandler() { return *logHandler_; }

private:
    std::unique_ptr<LogHandler> logHandler_;
};
