#include "MainMenu.h"

#include <initializer_list>
#include <string>

#include "GLibHolders.h"
#include "Localization.h"

namespace {

using platform::GObjectHolder;
using platform::localizable;

struct Item {
    // "%s" stands for the application's name.
    const char* label;
    const char* action;
};

// The menu keeps its own reference to the section.
void appendSection(GMenu* menu, std::initializer_list<Item> items) {
    GObjectHolder<GMenu> section(g_menu_new());
    for (const Item& item : items) {
        const std::string label =
            platform::fillPlaceholders(platform::localized(item.label), {RUVO_APP_NAME});
        g_menu_append(section.get(), label.c_str(), item.action);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
}

}  // namespace

namespace MainMenu {

GMenu* build() {
    GMenu* menu = g_menu_new();
    appendSection(menu, {{localizable("Reload"), kReloadAction}});
    appendSection(menu, {{localizable("Close Window"), kCloseWindowAction},
                         // TRANSLATORS: %s is the application's name.
                         {localizable("Quit %s"), kQuitAction}});
    // TRANSLATORS: %s is the application's name.
    appendSection(menu, {{localizable("Uninstall %s…"), kUninstallAction}});
    return menu;
}

}  // namespace MainMenu
