#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Application.h"
#include "Bundle.h"
#include "Format.h"
#include "Localization.h"
#include "Paths.h"
#include "Preferences.h"
#include "RuvoPellarUpdater.h"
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
    platform::Preferences::installStandard(platform::Preferences::create(std::move(layers)));

    // An available update is staged by the self-update layer, which sits
    // above the update check and plugs itself in here.
    RuvoPellarUpdater::registerUpdateStarter();

    std::exit(Application::run(argv[0], std::move(startupLines)));
}
