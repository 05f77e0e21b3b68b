#include "MainMenu.h"

#include <initializer_list>

#include "GLibHolders.h"

namespace {

using platform::GObjectHolder;

struct Item {
    const char* label;
    const char* action;
};

GObjectHolder<GMenu> section(std::initializer_list<Item> items) {
    GObjectHolder<GMenu> menu(g_menu_new());
    for (const Item& item : items) {
        g_menu_append(menu.get(), item.label, item.action);
    }
    return menu;
}

// The bar keeps its own references to the submenu and the sections.
void appendSubmenu(GMenu* bar, const char* label,
                   std::initializer_list<GObjectHolder<GMenu>> sections) {
    GObjectHolder<GMenu> submenu(g_menu_new());
    for (const auto& part : sections) {
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(part.get()));
    }
    g_menu_append_submenu(bar, label, G_MENU_MODEL(submenu.get()));
}

}  // namespace

namespace MainMenu {

GMenu* build() {
    GMenu* bar = g_menu_new();
    appendSubmenu(bar, RUVO_APP_NAME,
                  {section({{"Uninstall " RUVO_APP_NAME "…", kUninstallAction}}),
                   section({{"Quit " RUVO_APP_NAME, kQuitAction}})});
    appendSubmenu(bar, "File", {section({{"Close Window", kCloseWindowAction}})});
    appendSubmenu(bar, "View", {section({{"Reload", kReloadAction}})});
    return bar;
}

}  // namespace MainMenu
