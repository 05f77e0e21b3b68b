#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PropertyList.h"

namespace platform {

// Where each layer of the preferences lives, strongest first.
struct PreferenceLayers {
    // Administrator-managed values; honoured only when the file and its folder
    // belong to root and are writable by no one else.
    std::filesystem::path managed;
    // Launch arguments: "-Key" followed by its value, the next argument. The
    // next argument is the value whatever it holds ("-Xy9tok" is a token),
    // unless it is a dash and one of `argumentKeys`: that key then has no
    // value and starts a pair of its own. Without `argumentKeys`, any dash and
    // a key counts as one, and only a dash and a number ("-1") is a value.
    // Values are kept as text. Anything else is skipped; of a key given
    // twice, the last value counts.
    std::vector<std::string> arguments;
    // The user's preferences, written with mode 0600.
    std::filesystem::path user;
    // System-wide preferences for all users.
    std::filesystem::path system;
    // The keys the launch arguments are read for (see `arguments`).
    std::vector<std::string> argumentKeys = {};

    // The standard places for a domain: /etc/<domain>/managed.plist,
    // $XDG_CONFIG_HOME/<domain>.plist and /etc/xdg/<domain>.plist.
    static PreferenceLayers forDomain(const std::string& domain,
                                      std::vector<std::string> arguments);
};

// The layered preferences of one domain. Safe to use from any thread: the
// bridge, the agent and the update chains write it from different threads.
class Preferences {
public:
    enum class Level { User, System };

    static std::unique_ptr<Preferences> create(PreferenceLayers layers);

    // The first layer holding the key wins: managed, arguments, user, system.
    std::optional<PlistValue> objectForKey(const std::string& key) const;
    // Only what the user or system layer itself holds under the key, with its
    // changes not yet written: for values that only this application ever
    // wrote there, which no other layer may stand in for.
    std::optional<PlistValue> objectForKey(const std::string& key, Level level) const;

    // Sets (or, with no value, removes) a key in the user or system layer in
    // memory; lookups see it at once. `synchronize` writes that layer to disk.
    void setValue(const std::string& key, std::optional<PlistValue> value, Level level);
    // Writes the layer's changes to its file atomically: the file is read
    // again, the changes are applied to what it holds now (so keys another
    // process wrote meanwhile survive), and the result goes to a new file in
    // the same folder (mode 0600 for the user layer, 0644 for the system
    // layer) that is renamed over the old one. A file that does not parse is
    // first kept aside under a ".corrupt" suffix. With no changes nothing is
    // written. Returns false when the write failed (for the system layer,
    // without root); the changes then stay pending and visible in memory.
    bool synchronize(Level level);

    // The convenience of the platform's preferences object: a user-level
    // write.
    void setBool(const std::string& key, bool value) {
        setValue(key, PlistValue(value), Level::User);
    }

    const PreferenceLayers& layers() const { return layers_; }

private:
    explicit Preferences(PreferenceLayers layers);

    // A writable layer as lookups see it: the file's content with the changes
    // not yet written applied on top. `pending` keeps those changes in the
    // order they were made (an absent value removes the key), so that a write
    // can apply them to whatever the file holds by then.
    struct Layer {
        PlistDict values;
        std::vector<std::pair<std::string, std::optional<PlistValue>>> pending;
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
