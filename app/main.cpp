#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "AlertPresenterGtk.h"
#include "Application.h"
#include "Bundle.h"
#include "Format.h"
#include "Localization.h"
#include "Paths.h"
#include "Preferences.h"
#include "RuvoPellarUpdater.h"
#include "Services.h"
#include "Utils.h"
#include "WebEngine.h"

int main(int argc, char** argv) {
    // Before any thread or library reads the cache folder's name.
    std::vector<std::string> startupLines;
    if (const auto fallback = platform::Paths::replaceUnusableCacheHome()) {
        startupLines.push_back(
            "main() : The cache folder " + platform::quotedForLog(fallback->unusable) +
            " cannot be used; using " + platform::quotedForLog(fallback->replacement.string()) +
            " instead.");
    }

    // The web engine's process-wide choices must be made before GTK starts.
    for (auto& line : WebEngine::prepare()) {
        startupLines.push_back(std::move(line));
    }

    // The shown texts come from the bundle's catalogues; GTK sets the
    // process's locale from the environment as it starts.
    if (const auto bundle = platform::Bundle::main()) {
        platform::Localization::bindCatalogues(bundle->resourcesPath() / "locale");
    }

    // Launch arguments are a layer of the preferences ("-DC eu"), so the
    // configuration is read through the preferences like any other value.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto layers =
        platform::PreferenceLayers::forDomain(Utils::preferencesDomain(), std::move(arguments));
    layers.argumentKeys = {Utils::kPellarTokenKey, Utils::kDataCentreKey, Utils::kPathForPellarKey,
                           Utils::kWebServerKey};
    // The one set of services the application runs on, before anything
    // reaches for them; alerts go through the desktop's dialogs.
    platform::ServiceSet services = platform::makeDesktopServices(std::move(layers));
    services.alerts = makeGtkAlertPresenter();
    if (!platform::installApplicationServices(std::move(services))) {
        std::fputs("main() : The services were in use before they were built.\n", stderr);
        return EXIT_FAILURE;
    }

    // An available update is staged by the self-update layer, which sits
    // above the update check and plugs itself in here.
    RuvoPellarUpdater::registerUpdateStarter();

    std::exit(Application::run(argv[0], std::move(startupLines)));
}
