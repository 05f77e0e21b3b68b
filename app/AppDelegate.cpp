/*
 * Runs the application's life-cycle steps and keeps the uninstall menu item wired to its action.
 * Launching sets up folders and session data, then the terminate observer and the menu item, and
 * last queues the version checks on a background work item. Closing the last window posts a
 * notification whose handler, terminateApp(), applies a staged update and quits; other quits reach
 * applicationWillTerminate(), which just detaches disk images. The menu functions share a weak
 * reference to the menu and an index, which stay usable because an edited item goes back to its
 * old position.
 */
#include "AppDelegate.h"

#include <chrono>
#include <string>
#include <utility>

#include "ApiHandler.h"
#include "BackgroundQueue.h"
#include "DownloadFiles.h"
#include "FileManager.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Preferences.h"
#include "RuvoAppUpgrader.h"
#include "Services.h"
#include "SessionDetails.h"
#include "SignedImagePass.h"
#include "Utils.h"

namespace {

using platform::GObjectHolder;

constexpr const char* kHiddenWhen = "hidden-when";
// How long quitting waits for a pass to detach its disk image itself.
constexpr std::chrono::seconds kDetachPatience{3};

// Absent both when the item lacks the attribute and when its value is not a string, since GLib
// checks the expected type and answers null for either.
std::optional<std::string> stringAttribute(GMenuModel* menu, int index, const char* name) {
    GVariant* value =
        g_menu_model_get_item_attribute_value(menu, index, name, G_VARIANT_TYPE_STRING);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The string belongs to the variant, so it is copied before the unref.
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

bool hasAttribute(GMenuModel* menu, int index, const char* name) {
    GVariant* value = g_menu_model_get_item_attribute_value(menu, index, name, nullptr);
    if (value == nullptr) {
        return false;
    }
    g_variant_unref(value);
    return true;
}

bool isUninstallItem(GMenuModel* menu, int index) {
    return stringAttribute(menu, index, G_MENU_ATTRIBUTE_ACTION) == AppDelegate::kUninstallAction;
}

// Items of a GMenu cannot be changed in place: an edited copy takes the
// original's position.
template <class Change>
void replaceItem(GMenu* menu, int index, Change change) {
    // The copy has to be made before the removal, while the index still names the original. For
    // index 2 of 4 items, the removal leaves 3 and the insertion at 2 restores both the count and
    // the order.
    GObjectHolder<GMenuItem> item(g_menu_item_new_from_model(G_MENU_MODEL(menu), index));
    change(item.get());
    g_menu_remove(menu, index);
    g_menu_insert_item(menu, index, item.get());
}

}  // namespace

AppDelegate::AppDelegate(GApplication* application, const platform::Services& services,
                         ApiHandler& service)
    : services_(services),
      logHandler_(std::make_unique<LogHandler>(services_.files)),
      application_(application),
      service_(service) {
    g_weak_ref_init(&uninstallMenu_, nullptr);
}

// The action map holds its own reference to the action, which may therefore outlive this object.
// Disconnecting the handler keeps a later activation from calling into a destroyed delegate. The
// map entry is removed only while it is still this delegate's action, so another one registered
// under the same name stays.
AppDelegate::~AppDelegate() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (uninstallAction_) {
        g_signal_handlers_disconnect_by_data(uninstallAction_.get(), this);
        auto* actions = G_ACTION_MAP(application_);
        if (g_action_map_lookup_action(actions, kUninstallActionName) ==
            G_ACTION(uninstallAction_.get())) {
            g_action_map_remove_action(actions, kUninstallActionName);
        }
    }
    g_weak_ref_clear(&uninstallMenu_);
}

void AppDelegate::setMainMenu(GMenuModel* menu) {
    // The new reference is taken before reset() lets go of the old one, so passing the menu
    // already held does not free it midway. Null clears the menu, and configureUninstallMenuItem()
    // then does nothing.
    mainMenu_.reset(menu != nullptr ? G_MENU_MODEL(g_object_ref(menu)) : nullptr);
}

void AppDelegate::setQuitHandler(std::function<void()> quit) {
    quit_ = std::move(quit);
}

void AppDelegate::setUninstallPaths(UninstallPaths paths) {
    uninstallPaths_ = std::move(paths);
}

void AppDelegate::setUninstallWebEngine(UninstallWebEngine webEngine) {
    uninstallWebEngine_ = std::move(webEngine);
}

std::optional<AppDelegate::MenuItemReference> AppDelegate::uninstallMenuItem() const {
    // g_weak_ref_get() answers a new strong reference, or null once the menu is gone; the holder
    // returned below takes that reference over.
    auto* menu = static_cast<GMenuModel*>(g_weak_ref_get(&uninstallMenu_));
    if (menu == nullptr) {
        return std::nullopt;
    }
    return MenuItemReference{GObjectHolder<GMenuModel>(menu), uninstallIndex_};
}

// The location borrows its model: it holds no reference, so it is good for as long as the root
// menu keeps the linked one. With a three-item submenu under item 0, those three are tested before
// item 1. An item without a link gives a null model, which ends that branch at the check below.
std::optional<AppDelegate::MenuItemLocation> AppDelegate::findMenuItem(
    GMenuModel* menu, const MenuItemTest& predicate) {
    if (menu == nullptr) {
        return std::nullopt;
    }
    const int count = g_menu_model_get_n_items(menu);
    for (int index = 0; index < count; ++index) {
        if (predicate(menu, index)) {
            return MenuItemLocation{menu, index};
        }
        for (const char* link : {G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION}) {
            // The parent keeps its own reference, so the location stays
            // valid after this one goes.
            GObjectHolder<GMenuModel> linked(g_menu_model_get_item_link(menu, index, link));
            if (auto found = findMenuItem(linked.get(), predicate)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

void AppDelegate::configureUninstallMenuItem() {
    if (!mainMenu_) {
        return;
    }
    // Matching the action finds an item wired by an earlier call; matching the title as a
    // substring finds one not wired yet, even when its label has more text around the title.
    const auto found = findMenuItem(mainMenu_.get(), [](GMenuModel* menu, int index) {
        const auto label = stringAttribute(menu, index, G_MENU_ATTRIBUTE_LABEL);
        return isUninstallItem(menu, index) ||
               (label && label->find(kUninstallTitle) != std::string::npos);
    });
    if (!found) {
        return;
    }
    // Comes before validateMenuItem(), which can enable the action only once it exists.
    registerUninstallAction();
    if (!isUninstallItem(found->menu, found->index) && G_IS_MENU(found->menu)) {
        replaceItem(G_MENU(found->menu), found->index, [](GMenuItem* item) {
            g_menu_item_set_action_and_target_value(item, kUninstallAction, nullptr);
        });
    }
    // The position stored with the menu stays right after validateMenuItem(), whose replacement
    // goes back to the same index.
    g_weak_ref_set(&uninstallMenu_, found->menu);
    uninstallIndex_ = found->index;
    validateMenuItem(*found);
}

void AppDelegate::registerUninstallAction() {
    // Without an application that can hold actions, no action is made and uninstallAction_ stays
    // null, which the destructor and validateMenuItem() check for.
    if (uninstallAction_ || application_ == nullptr || !G_IS_ACTION_MAP(application_)) {
        return;
    }
    uninstallAction_.reset(g_simple_action_new(kUninstallActionName, nullptr));
    g_signal_connect(uninstallAction_.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                         static_cast<AppDelegate*>(self)->uninstallApp();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(uninstallAction_.get()));
}

bool AppDelegate::validateMenuItem(const MenuItemLocation& item) {
    if (item.menu != nullptr && isUninstallItem(item.menu, item.index)) {
        if (uninstallAction_) {
            g_simple_action_set_enabled(uninstallAction_.get(), true);
        }
        // Replacing an item signals a change to whatever shows the menu, so it is done only when
        // there is an attribute to drop.
        if (G_IS_MENU(item.menu) && hasAttribute(item.menu, item.index, kHiddenWhen)) {
            replaceItem(G_MENU(item.menu), item.index, [](GMenuItem* replacement) {
                // A null value removes the attribute from the copy.
                g_menu_item_set_attribute_value(replacement, kHiddenWhen, nullptr);
            });
        }
    }
    return true;
}

void AppDelegate::uninstallApp() {
    // Drops an activation that arrives through the nested loop of an alert while the first run is
    // still on the stack.
    if (uninstalling_) {
        return;
    }
    uninstalling_ = true;
    const bool removed = UninstallCommand::run(
        services_, uninstallPaths_ ? *uninstallPaths_ : UninstallPaths::standard(),
        uninstallWebEngine_);
    uninstalling_ = false;
    // When nothing was removed the application keeps running, and the flag, already cleared, lets
    // the user try again.
    if (!removed) {
        return;
    }
    if (quit_) {
        quit_();
    } else if (application_ != nullptr) {
        g_application_quit(application_);
    }
}

void AppDelegate::applicationDidFinishLaunching() {
    configureUninstallMenuItem();
    // The work item holds references, not copies, so the service and the preferences must still
    // exist when it runs. Its steps run one after another, and the preference is written out
    // before the update request starts.
    BackgroundQueue::dispatchAsync([&service = service_, &preferences = services_.preferences] {
        // What a download killed with an earlier run left is of no use.
        platform::sweepAbandonedDownloads().ignore();
        RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();

        preferences.setBool(kOfflineWebCacheKey, true);
        preferences.synchronize(platform::Preferences::Level::User);

        service.checkPellarUpdateWithCompletion([](bool answered) {
            if (answered) {
                platform::Log::printLine(kUpdateAvailableLine);
            }
        });
    });
}

void AppDelegate::applicationWillFinishLaunching() {
    Utils::findCurrentAppPath();
    Utils::getRuvoPellarAppVersion();
    // The handler captures this object, so the destructor removes the observer as well.
    platform::NotificationCenter::defaultCenter().addObserver(this, kTerminateNotification,
                                                              [this] { terminateApp(); });
    configureUninstallMenuItem();
}

void AppDelegate::applicationWillTerminate() {
    // A pass with a disk image attached gets a moment to detach it; what is
    // still attached then is detached here, so no volume outlives the
    // process (a killed one's is detached by the next mount).
    SignedImagePass::detachEverything(kDetachPatience, services_.diskImages);
}

void AppDelegate::terminateApp() {
    // Removed first, so that a further post of the notification cannot apply the update a second
    // time. The update is then applied before the quit is requested.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    Utils::updatePellarIfNeeded(services_.files);
    if (application_ != nullptr) {
        g_application_quit(application_);
    }
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    // The handler runs inside this call, so a staged update has been dealt with by the time the
    // caller gets its answer and quits.
    platform::NotificationCenter::defaultCenter().postNotificationName(kTerminateNotification);
    return true;
}

// Has to run before applicationWillFinishLaunching(): the log handler and folders come first, then
// the launch arguments. The session store receives a pointer to the file manager, which must stay
// valid for as long as the store uses it.
void AppDelegate::awakeFromNib() {
    Utils::createPellarDirectoriesWithLogHandler(*logHandler_, services_.files);
    Utils::parseCommandLineArgs(services_);
    SessionDetails::getInstance().setDefaultRuvoDirectoryManager(&services_.files);
}
