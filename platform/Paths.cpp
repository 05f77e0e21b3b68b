/*
 * Works out per-user folders from environment variables, read afresh on each call, so a changed
 * variable shows in the next result. XDG lookups accept absolute values and otherwise fall back to
 * a folder below the home or cache folder. Most functions only compute a path;
 * replaceUnusableCacheHome() also creates folders and may set XDG_CACHE_HOME, which is how later
 * cacheHome() calls come to return the replacement.
 */
#include "Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

namespace {

// "/a/b/" and "/a/b" name the same folder; callers append "/..." to these
// texts, so a trailing slash would double up.
std::string withoutTrailingSlashes(std::string text) {
    // The size test keeps the root: "/a//" becomes "/a", but "///" stops at "/".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The XDG base directory rules say relative values are invalid and
// must be ignored, as must empty ones.
std::optional<std::string> absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    // An empty value begins with its terminating NUL, so the slash test rejects it as well.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return withoutTrailingSlashes(value);
}

std::string passwordDatabaseHome() {
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system states no limit, and the buffer still needs a size.
    if (bufferSize <= 0) {
        bufferSize = 16384;
    }
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry is not an error: the call returns 0 and leaves `result` null, so
    // both are tested. `pw_dir` points into `buffer`, so the text must be copied out before this
    // function returns.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return withoutTrailingSlashes(result->pw_dir);
    }
    // Without any home, the root folder at least keeps every derived path
    // absolute, so nothing lands in whatever the current folder happens to be.
    return "/";
}

// Joins the two with a slash at the seam: "/a" and "b", or "/a/" and "/b", both give "/a/b". An
// empty suffix returns the base as it is, and a trailing slash in the suffix survives.
std::string joinText(std::string base, std::string_view suffix) {
    if (suffix.empty()) {
        return base;
    }
    const bool baseHasSlash = !base.empty() && base.back() == '/';
    const bool suffixHasSlash = suffix.front() == '/';
    if (baseHasSlash && suffixHasSlash) {
        suffix.remove_prefix(1);
    } else if (!baseHasSlash && !suffixHasSlash) {
        base.push_back('/');
    }
    base.append(suffix);
    return base;
}

std::filesystem::path xdgFolder(const char* variable, std::string_view defaultUnderHome) {
    if (auto value = absoluteEnvironmentPath(variable)) {
        return *value;
    }
    return joinText(Paths::home().string(), defaultUnderHome);
}

// A folder this user can make (with any missing parents) and write into.
bool usableFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // An existing folder gives no creation error even if it is read-only, hence the separate
    // access() test. Making files in a folder takes search permission as well as write permission.
    return !error && std::filesystem::is_directory(folder, error) &&
           access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::filesystem::path Paths::home() {
    const char* value = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (value != nullptr && value[0] != '\0') {
        return withoutTrailingSlashes(value);
    }
    return passwordDatabaseHome();
}

std::filesystem::path Paths::libraryFolder() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path Paths::configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path Paths::cacheHome() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

std::string Paths::homeRelative(std::string_view suffix) {
    constexpr std::string_view kLibrary = "/Library";
    // The prefix must end at a path component: "/Library/Logs" maps to the library folder plus
    // "/Logs", while "/LibraryX" stays under home. The size comparison comes first so that the
    // index is never past the end.
    if (suffix.starts_with(kLibrary) &&
        (suffix.size() == kLibrary.size() || suffix[kLibrary.size()] == '/')) {
        return joinText(libraryFolder().string(), suffix.substr(kLibrary.size()));
    }
    return joinText(home().string(), suffix);
}

std::filesystem::path Paths::volumesFolder() {
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR")) {
        return std::filesystem::path(*runtime) / "Volumes";
    }
    return cacheHome() / RUVO_APP_ID / "Volumes";
}

std::filesystem::path Paths::runtimeFolder() {
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR")) {
        return *runtime;
    }
    return cacheHome() / RUVO_APP_ID;
}

std::optional<Paths::CacheFallback> Paths::replaceUnusableCacheHome() {
    const std::filesystem::path current = cacheHome();
    // This check creates the cache folder when it is missing, so a first launch normally ends
    // here.
    if (usableFolder(current)) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> replacement;
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR")) {
        const auto candidate = std::filesystem::path(*runtime) / RUVO_APP_ID / "cache";
        if (usableFolder(candidate)) {
            replacement = candidate;
        }
    }
    if (!replacement) {
        const char* temporary = std::getenv("TMPDIR");
        // mkdtemp() writes the chosen name over the six X characters, so the pattern must be a
        // modifiable string; afterwards it holds the real path.
        std::string pattern =
            (std::filesystem::path(temporary != nullptr && temporary[0] == '/' ? temporary
                                                                               : "/tmp") /
             (std::string(RUVO_APP_ID) + "-cache-XXXXXX"))
                .string();
        // A fresh folder of mode 0700: nobody else can have put it there.
        if (mkdtemp(pattern.data()) == nullptr) {
            // No substitute could be made either, so the variable keeps its old value.
            return std::nullopt;
        }
        replacement = pattern;
    }
    // The final 1 lets setenv() replace an existing value. `current` was computed earlier, so it
    // still names the rejected folder.
    setenv("XDG_CACHE_HOME", replacement->c_str(), 1);
    return CacheFallback{current.string(), *replacement};
}

}  // namespace platform
