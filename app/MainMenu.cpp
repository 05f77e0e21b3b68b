#include "MainMenu.h"

#include <initializer_list>

#include "GLibHolders.h"

namespace {

using platform::GObjectHolder;

struct Item {
    const char* label;
    const char* action;
};

// The menu keeps its own reference to the section.
void appendSection(GMenu* menu, std::initializer_list<Item> items) {
    GObjectHolder<GMenu> section(g_menu_new());
    for (const Item& item : items) {
        g_menu_append(section.get(), item.label, item.action);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
}

}  // namespace

namespace MainMenu {

GMenu* build() {
    GMenu* menu = g_menu_new();
    appendSection(menu, {{"Reload", kReloadAction}});
    appendSection(menu,
                  {{"Close Window", kCloseWindowAction}, {"Quit " RUVO_APP_NAME, kQuitAction}});
    appendSection(menu, {{"Uninstall " RUVO_APP_NAME "…", kUninstallAction}});
    return menu;
}

}  // namespace MainMenu
