#include "AppDelegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Alert.h"
#include "ApiHandler.h"
#include "BackgroundQueue.h"
#include "Bundle.h"
#include "FileIo.h"
#include "FileManager.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "Paths.h"
#include "Preferences.h"
#include "RuvoAppUpgrader.h"
#include "ScriptRunner.h"
#include "SessionDetails.h"
#include "Utils.h"

namespace {

namespace fs = std::filesystem;
using platform::Alert;
using platform::AlertPresenter;
using platform::GObjectHolder;

constexpr const char* kScriptResource = "uninstall_pellar.sh";
constexpr const char* kSkipKill = "--skip-kill";
constexpr const char* kHiddenWhen = "hidden-when";
constexpr const char* kNotInstalledText = RUVO_APP_NAME " is not installed on this computer.";

std::optional<std::string> stringAttribute(GMenuModel* menu, int index, const char* name) {
    GVariant* value =
        g_menu_model_get_item_attribute_value(menu, index, name, G_VARIANT_TYPE_STRING);
    if (value == nullptr) {
        return std::nullopt;
    }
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
    GObjectHolder<GMenuItem> item(g_menu_item_new_from_model(G_MENU_MODEL(menu), index));
    change(item.get());
    g_menu_remove(menu, index);
    g_menu_insert_item(menu, index, item.get());
}

int showAlert(std::string messageText, std::string informativeText, Alert::Style style,
              std::vector<std::string> buttons = {}) {
    return AlertPresenter::standard().runModal(
        {std::move(messageText), std::move(informativeText), style, std::move(buttons)});
}

void showUninstallError(std::string informativeText) {
    showAlert("Uninstall Error", std::move(informativeText), Alert::Style::Warning);
}

bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string failureDetail(const std::string& output) {
    if (output.find("No installation found") != std::string::npos) {
        return kNotInstalledText;
    }
    if (output.empty()) {
        return "An unknown error occurred while starting uninstallation.";
    }
    std::string detail;
    std::string_view rest(output);
    while (true) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
        if (!blank && line.find("=====") == std::string_view::npos) {
            if (!detail.empty()) {
                detail += '\n';
            }
            detail += line;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return detail;
}

// The script runs with administrator rights from this copy, so it goes into
// a fresh folder only this user can enter, as a file that did not exist
// before: nobody else can plant or swap it before it runs. The copy's path;
// a failure carries the system's error number.
platform::Result<fs::path> copyScript(const fs::path& resource, const fs::path& temporaryFolder) {
    const auto failed = [] {
        const int error = errno;
        return platform::Error(platform::errorText(error), error);
    };
    std::string folder = (temporaryFolder / "ruvo_uninstall_XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        return failed();
    }
    fs::path copy = fs::path(folder) / ("ruvo_uninstall_" + std::to_string(::getpid()) + ".sh");

    struct stat existing {};
    if (::lstat(copy.c_str(), &existing) == 0 && ::unlink(copy.c_str()) != 0) {
        return failed();
    }
    platform::UniqueFd source(::open(resource.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        return failed();
    }
    const auto script = platform::readToEnd(source.get());
    if (!script) {
        return script.error();
    }
    platform::UniqueFd file(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return failed();
    }
    if (auto written = platform::writeAll(file.get(), *script); !written) {
        return written.error();
    }
    // Closed here, so a failure to write the last bytes is seen.
    if (::close(file.release()) != 0) {
        return failed();
    }
    return copy;
}

// True when the script succeeded, after its alert.
bool performUninstall(const AppDelegate::UninstallPaths& paths) {
    const bool systemWide = pathExists(paths.systemWideInstall);
    const bool user = pathExists(paths.userInstall);
    if (!systemWide && !user) {
        showAlert(
            "No Installation Found",
            kNotInstalledText + std::string("\n\nChecked locations:\n• /opt/\n• ~/Applications/"),
            Alert::Style::Informational, {"OK"});
        return false;
    }

    const std::string location =
        systemWide ? paths.systemWideInstall.string() : paths.userInstall.string();
    const std::string level = systemWide ? "system-wide (all users)" : "current user only";
    const int answer = showAlert(
        "Uninstall " RUVO_APP_NAME,
        "This will completely remove " RUVO_APP_NAME
        " from this computer, including all preferences and support files.\n\nInstall location: " +
            location + "\nInstall level: " + level + "\n\nThis action cannot be undone.",
        Alert::Style::Critical, {"Uninstall", "Cancel"});
    if (answer != AlertPresenter::kFirstButtonReturn) {
        return false;
    }

    std::error_code ignored;
    if (!paths.script || !fs::is_regular_file(*paths.script, ignored)) {
        showUninstallError(
            "The uninstall script was not found inside the application bundle. The app may be "
            "corrupted.\n\nPlease reinstall or manually delete the app.");
        return false;
    }

    const auto copied = copyScript(*paths.script, paths.temporaryFolder);
    if (!copied) {
        showUninstallError("Failed to prepare the uninstall script.\n\nDetails: " +
                           std::string(g_strerror(copied.error().errorNumber())));
        return false;
    }
    const fs::path& copy = *copied;

    const platform::ScriptOutcome outcome =
        platform::ScriptRunner::standard().runScript(copy, {kSkipKill}, systemWide);
    switch (outcome.result) {
        case platform::ScriptOutcome::Result::Succeeded:
            showAlert("Uninstall Complete",
                      RUVO_APP_NAME " has been successfully removed from this computer.",
                      Alert::Style::Informational, {"OK"});
            return true;
        case platform::ScriptOutcome::Result::Cancelled:
            return false;
        case platform::ScriptOutcome::Result::Failed:
            break;
    }
    showAlert("Uninstall Failed",
              failureDetail(outcome.output) +
                  "\n\nYou can run this manually for diagnostics:\n/bin/bash " + copy.string() +
                  " " + kSkipKill,
              Alert::Style::Warning);
    return false;
}

}  // namespace

AppDelegate::UninstallPaths AppDelegate::UninstallPaths::standard() {
    UninstallPaths paths;
    paths.systemWideInstall = Utils::kDefaultPellarAppPath;
    paths.userInstall = platform::Paths::home() / "Applications" / RUVO_APP_NAME ".app";
    if (const auto bundle = platform::Bundle::main()) {
        paths.script = bundle->resourcesPath() / kScriptResource;
    }
    paths.temporaryFolder = g_get_tmp_dir();
    return paths;
}

AppDelegate::AppDelegate(GApplication* application)
    : logHandler_(std::make_unique<LogHandler>()), application_(application) {
    g_weak_ref_init(&uninstallMenu_, nullptr);
}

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
    mainMenu_.reset(menu != nullptr ? G_MENU_MODEL(g_object_ref(menu)) : nullptr);
}

void AppDelegate::setQuitHandler(std::function<void()> quit) {
    quit_ = std::move(quit);
}

void AppDelegate::setUninstallPaths(UninstallPaths paths) {
    uninstallPaths_ = std::move(paths);
}

std::optional<AppDelegate::MenuItemReference> AppDelegate::uninstallMenuItem() const {
    auto* menu = static_cast<GMenuModel*>(g_weak_ref_get(&uninstallMenu_));
    if (menu == nullptr) {
        return std::nullopt;
    }
    return MenuItemReference{GObjectHolder<GMenuModel>(menu), uninstallIndex_};
}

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
    const auto found = findMenuItem(mainMenu_.get(), [](GMenuModel* menu, int index) {
        const auto label = stringAttribute(menu, index, G_MENU_ATTRIBUTE_LABEL);
        return isUninstallItem(menu, index) ||
               (label && label->find(kUninstallTitle) != std::string::npos);
    });
    if (!found) {
        return;
    }
    registerUninstallAction();
    if (!isUninstallItem(found->menu, found->index) && G_IS_MENU(found->menu)) {
        replaceItem(G_MENU(found->menu), found->index, [](GMenuItem* item) {
            g_menu_item_set_action_and_target_value(item, kUninstallAction, nullptr);
        });
    }
    g_weak_ref_set(&uninstallMenu_, found->menu);
    uninstallIndex_ = found->index;
    validateMenuItem(*found);
}

void AppDelegate::registerUninstallAction() {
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
        if (G_IS_MENU(item.menu) && hasAttribute(item.menu, item.index, kHiddenWhen)) {
            replaceItem(G_MENU(item.menu), item.index, [](GMenuItem* replacement) {
                g_menu_item_set_attribute_value(replacement, kHiddenWhen, nullptr);
            });
        }
    }
    return true;
}

void AppDelegate::uninstallApp() {
    if (uninstalling_) {
        return;
    }
    uninstalling_ = true;
    const bool removed =
        performUninstall(uninstallPaths_ ? *uninstallPaths_ : UninstallPaths::standard());
    uninstalling_ = false;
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
    BackgroundQueue::dispatchAsync([] {
        RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();

        auto& preferences = platform::Preferences::standard();
        preferences.setBool(kOfflineWebCacheKey, true);
        preferences.synchronize(platform::Preferences::Level::User);

        ApiHandler::getInstance().checkPellarUpdateWithCompletion([](bool answered) {
            if (answered) {
                platform::Log::printLine(kUpdateAvailableLine);
            }
        });
    });
}

void AppDelegate::applicationWillFinishLaunching() {
    Utils::findCurrentAppPath();
    Utils::getRuvoPellarAppVersion();
    platform::NotificationCenter::defaultCenter().addObserver(this, kTerminateNotification,
                                                              [this] { terminateApp(); });
    configureUninstallMenuItem();
}

void AppDelegate::applicationWillTerminate() {}

void AppDelegate::terminateApp() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    Utils::updatePellarIfNeeded();
    if (application_ != nullptr) {
        g_application_quit(application_);
    }
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
    platform::NotificationCenter::defaultCenter().postNotificationName(kTerminateNotification);
    return true;
}

void AppDelegate::awakeFromNib() {
    Utils::createPellarDirectoriesWithLogHandler(*logHandler_);
    Utils::parseCommandLineArgs();
    SessionDetails::getInstance().setDefaultRuvoDirectoryManager(
        &platform::FileManager::defaultManager());
}
