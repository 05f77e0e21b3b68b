#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

class LogHandler;

namespace platform {
class FileManager;
class Preferences;
struct Services;
}  // namespace platform

// Stateless class operations shared by the components: the launch
// configuration and preferences, data-centre lookup, and the running
// application's path, version and replacement at exit.
class Utils {
public:
    Utils() = delete;

    // The configuration value for a key from the layered preferences
    // (managed, launch arguments, user, system) as text, or absent.
    static std::optional<std::string> preferenceForKey(const platform::Preferences& preferences,
                                                       const std::string& key);

    // Writes one key at user and at system level, without flushing.
    static void syncPreferenceToAllLevels(platform::Preferences& preferences,
                                          const std::optional<std::string>& key,
                                          const std::optional<std::string>& value);

    // Copies every configuration key that is present to both levels.
    static void syncConfigToAllLevels(platform::Preferences& preferences);

    // Reads the launch configuration from the services' preferences into
    // the session store, hands the store their file manager, and asks the
    // service for the organisation's custom domain.
    static void parseCommandLineArgs(const platform::Services& services);

    // The synchronous custom-domain request and its effect on the web server.
    // When prefetchCustomDomain sent the same request ahead, it waits for
    // that answer instead of sending another.
    static void getCustomDomain(const platform::Services& services);

    // Sends the custom-domain request of the launch configuration ahead of
    // start-up, so that its answer is on the way while the toolkit starts.
    // It reads the configuration without logging and logs nothing itself:
    // getCustomDomain logs the request and its answer as its own, in their
    // place. Nothing is sent without a token or a data-centre code.
    static void prefetchCustomDomain(const platform::Services& services);

    static void createRuvoMeetingNativeFolder(platform::FileManager& files);
    static void createRuvoPellarNativeFolder(platform::FileManager& files);

    // Starts logging through the handler, then creates both working folders
    // through `files`.
    static void createPellarDirectoriesWithLogHandler(LogHandler& logHandler,
                                                      platform::FileManager& files);

    // The web server host of a data-centre code.
    static std::optional<std::string> findWebserverNameWithDCName(const std::string& dcName);

    // The preferences domain: the running bundle's identifier, or the built-in
    // reverse-DNS identifier when the program has no bundle.
    static std::string preferencesDomain();

    // Records the running application's bundle in `pellarAppPath`.
    static void findCurrentAppPath();

    // Records the running application's version in `localRuvoPellarAppVersion`:
    // "0" only when nothing exists at `pellarAppPath`.
    static void getRuvoPellarAppVersion();

    // At exit after the main window closed: when a pass staged a newer bundle
    // in this run, puts a checked copy of it in place of the running one. The
    // target holds one complete bundle, old or new, at every moment. A
    // bundle that cannot update itself (below) is never touched.
    static void updatePellarIfNeeded(platform::FileManager& files);

    // The bundle an update replaces: `pellarAppPath`, or the default target
    // when that is not known.
    static std::string pellarReplacementTarget();
    // Whether the running installation updates itself. It does not when the
    // package manager installed it (its updates come through the package
    // manager, whoever runs it) or when this user cannot replace it; then
    // one line of `routine` says which, ending in `consequence`.
    static bool updatesItself(const std::string& routine, const std::string& consequence);

    // Held while an update pass attaches, copies out and detaches an image,
    // and while the replacement at exit copies the staged bundle, so neither
    // reads the staged bundle while the other rewrites it.
    static std::recursive_timed_mutex& stagedBundleLock();

    // The replacement target when the running bundle's path is not known.
    static constexpr const char* kDefaultPellarAppPath = "/opt/Ruvo Tessro Pellar.app";

    // The configuration keys, in the order they are synced.
    static constexpr const char* kPellarTokenKey = "PellarToken";
    static constexpr const char* kDataCentreKey = "DC";
    static constexpr const char* kPathForPellarKey = "pathForPellar";
    static constexpr const char* kWebServerKey = "WebServer";

    // Working folders as the original platform names them under the home
    // folder; Paths::homeRelative maps them onto the desktop's data folder.
    static constexpr const char* kRuvoMeetingNativeSuffix =
        "/Library/Application Support/RuvoMeetingNative/";
    static constexpr const char* kRuvoPellarNativeSuffix =
        "/Library/Application Support/RuvoPellarNativeFolder/";
};
