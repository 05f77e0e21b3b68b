#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where the desktop keeps per-user files. This is the one place that maps the
// original platform's folders onto the XDG base directories: the user's
// Library folder is $XDG_DATA_HOME, so "Library/Logs/..." becomes
// "$XDG_DATA_HOME/Logs/..." and "~/Library/Application Support/..." becomes
// "$XDG_DATA_HOME/Application Support/...".
class Paths {
public:
    // $HOME, or the password database's entry when HOME is unset.
    static std::filesystem::path home();
    // $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
    static std::filesystem::path libraryFolder();
    // $XDG_CONFIG_HOME when absolute, else ~/.config.
    static std::filesystem::path configHome();
    // $XDG_CACHE_HOME when absolute, else ~/.cache.
    static std::filesystem::path cacheHome();
    // A path under the home folder as the original platform wrote it
    // ("/Library/Application Support/X/"), mapped onto the Library folder
    // ("<libraryFolder>/Application Support/X/"). The text is kept as given,
    // trailing slash included, because callers log it and append file names
    // to it. Paths that do not start with "/Library/" are joined to home
    // unchanged, with one "/" between the two.
    static std::string homeRelative(std::string_view suffix);
    // The private folder where attached disk images appear:
    // $XDG_RUNTIME_DIR/Volumes, or <cache>/<app-id>/Volumes without it. Only
    // the path is computed here; the disk-image tool creates the folder, with
    // mode 0700, when it first attaches an image.
    static std::filesystem::path volumesFolder();
    // The user's private folder for files that last as long as the session,
    // such as locks: $XDG_RUNTIME_DIR, or <cache>/<app-id> without it.
    static std::filesystem::path runtimeFolder();

    // What replaceUnusableCacheHome() did.
    struct CacheFallback {
        // The cache folder that could not be used, as it was named.
        std::string unusable;
        std::filesystem::path replacement;
    };
    // Makes sure the cache folder is one this user can create and write
    // into. When it is not (XDG_CACHE_HOME naming a file, /dev/null, a
    // folder that cannot be made or written), XDG_CACHE_HOME is pointed at a
    // private folder instead, for this process and for the libraries and
    // children that read it: a folder in $XDG_RUNTIME_DIR, or a fresh one
    // in the system's temporary folder. The web engine's helpers end the
    // process at start-up without a usable cache. Call it first in main,
    // before any other thread runs; absent when nothing was changed.
    static std::optional<CacheFallback> replaceUnusableCacheHome();
};

}  // namespace platform
