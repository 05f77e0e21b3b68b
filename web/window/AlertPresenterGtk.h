#pragma once

#include <memory>

#include "Alert.h"

// Alerts as the desktop's message dialogs (libadwaita): modal and transient
// for the application's active window, answered inside a nested main loop.
std::unique_ptr<platform::AlertPresenter> makeGtkAlertPresenter();
