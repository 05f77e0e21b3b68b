#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PropertyList.h"

namespace platform {

// Where each layer of the preferences lives, strongest first.
struct PreferenceLayers {
    // Administrator-managed values; honoured only when the file and its folder
    // belong to root and are writable by no one else.
    std::filesystem::path managed;
    // Launch arguments: pairs of "-Key" and a value. Anything else is skipped.
    std::vector<std::string> arguments;
    // The user's preferences, written with mode 0600.
    std::filesystem::path user;
    // System-wide preferences for all users.
    std::filesystem::path system;

    // The standard places for a domain: /etc/<domain>/managed.plist,
    // $XDG_CONFIG_HOME/<domain>.plist and /etc/xdg/<domain>.plist.
    static PreferenceLayers forDomain(const std::string& domain, std::vector<std::string> arguments);
};

// The layered preferences of one domain. Safe to use from any thread: the
// bridge, the agent and the update chains write it from different threads.
class Preferences {
public:
    enum class Level { User, System };

    static std::unique_ptr<Preferences> create(PreferenceLayers layers);

    // The process-wide store. main() installs it once with the launch
    // arguments; tests install their own.
    static Preferences& standard();
    static void installStandard(std::unique_ptr<Preferences> preferences);

    // The first layer holding the key wins: managed, arguments, user, system.
    std::optional<PlistValue> objectForKey(const std::string& key) const;

    // Sets (or, with no value, removes) a key in the user or system layer in
    // memory. `synchronize` writes that layer to disk.
    void setValue(const std::string& key, std::optional<PlistValue> value, Level level);
    // Writes the layer's file atomically (a new file in the same folder renamed
    // over the old one). A layer file that did not parse was kept aside with a
    // ".corrupt" suffix first. Returns false when the write failed (for the
    // system layer, without root).
    bool synchronize(Level level);

    // The convenience of the standard preferences object: a user-level write.
    void setBool(const std::string& key, bool value) { setValue(key, PlistValue(value), Level::User); }

    const PreferenceLayers& layers() const { return layers_; }

private:
    explicit Preferences(PreferenceLayers layers);

    struct Layer {
        PlistDict values;
        bool loaded = false;
        bool corrupt = false;
    };

    void load();
    Layer& layerFor(Level level);
    const std::filesystem::path& pathFor(Level level) const;

    PreferenceLayers layers_;
    mutable std::mutex mutex_;
    PlistDict managed_;
    PlistDict arguments_;
    Layer user_;
    Layer system_;
};

}  // namespace platform
