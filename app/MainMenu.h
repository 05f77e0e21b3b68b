#pragma once

#include <gio/gio.h>

// The window's primary menu, behind the menu button of its header bar:
// "Reload", then "Close Window" and "Quit Ruvo Tessro Pellar", and last, on
// its own, "Uninstall Ruvo Tessro Pellar…", so that opening the menu from the
// keyboard and pressing Return can never start the removal. The menu is a
// GMenu of sections, so a command is added by appending an item to a
// section, and a depth-first walk over the model reaches every item.
namespace MainMenu {

// Detailed action names the items activate.
inline constexpr const char* kUninstallAction = "app.uninstallApp";
inline constexpr const char* kQuitAction = "app.quit";
inline constexpr const char* kCloseWindowAction = "win.close";
inline constexpr const char* kReloadAction = "win.reload";

// A new menu model; the caller owns the reference.
GMenu* build();

}  // namespace MainMenu
