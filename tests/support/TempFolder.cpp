/*
 * Gives tests a throwaway folder and a temporary home, both undone by destructors. ScopedHome
 * changes the environment of the whole process, so nested ones must end in reverse order of
 * creation for the first values to return.
 */
#include "TempFolder.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// Gives the owner full access to a folder and every folder below it, so that
// a test which left one read-only or unreadable does not stop the removal.
void allowOwnerThroughout(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    // The listing starts after the permission change, because a folder its owner cannot read
    // cannot be listed.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        // is_directory follows links, so without the second test a link could lead the permission
        // changes outside the folder.
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
            allowOwnerThroughout(entry->path());
        }
    }
}

}  // namespace

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruvo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    allowOwnerThroughout(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedHome::ScopedHome(const std::filesystem::path& home, bool privateRuntime) {
    std::vector<std::pair<const char*, std::filesystem::path>> values = {
        {"HOME", home},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_CACHE_HOME", home / ".cache"},
    };
    if (privateRuntime) {
        values.emplace_back("XDG_RUNTIME_DIR", home / ".runtime");
    }
    for (const auto& [name, value] : values) {
        const char* previous = std::getenv(name);
        // An unset variable is kept as nullopt, apart from an empty one, so the destructor removes
        // it instead of setting it to "".
        saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
}

ScopedHome::~ScopedHome() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}
