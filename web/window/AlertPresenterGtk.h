#pragma once

#include <memory>

#include "Alert.h"

// Alerts as GTK message dialogs: modal and transient for the application's
// active window, answered inside a nested main loop.
std::unique_ptr<platform::AlertPresenter> makeGtkAlertPresenter();
