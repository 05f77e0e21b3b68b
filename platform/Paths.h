#pragma once

#include <filesystem>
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
};

}  // namespace platform
