#pragma once

#include <gio/gio.h>

// The application's menu bar: the application menu ("Uninstall Ruvo Tessro
// Pellar…", then "Quit Ruvo Tessro Pellar"), the File menu ("Close Window") and the View
// menu ("Reload"). Each menu
// is a GMenu of sections, so a command is added by appending an item to a
// section, and a depth-first walk over the model reaches every item.
namespace MainMenu {

// Detailed action names the items activate.
inline constexpr const char* kUninstallAction = "app.uninstallApp";
inline constexpr const char* kQuitAction = "app.quit";
inline constexpr const char* kCloseWindowAction = "win.close";
inline constexpr const char* kReloadAction = "win.reload";

// A new menu bar model; the caller owns the reference.
GMenu* build();

}  // namespace MainMenu
