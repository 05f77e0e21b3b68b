/*
 * Turns a request path into a page file in two steps: the name is checked as text first, then the
 * file system resolves it and the result is compared with the folder. The second step is needed
 * because a plain name can still be a link that leads elsewhere.
 */
#include "PageFolder.h"

#include <system_error>

namespace standin {

namespace {

// Letters, digits, "-", "_" and "." in segments separated by single "/",
// where no segment starts with "." (so neither "." nor ".." nor hidden
// files).
bool isPlainPageName(std::string_view name) {
    if (name.empty() || name.size() > 200) {
        return false;
    }
    bool segmentStart = true;
    for (const char c : name) {
        if (c == '/') {
            // Refuses a leading "/" and an empty segment, as in "a//b"; the final return refuses a
            // trailing one.
            if (segmentStart) {
                return false;
            }
            segmentStart = true;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain || (segmentStart && c == '.')) {
            return false;
        }
        segmentStart = false;
    }
    return !segmentStart;
}

// Compares whole components, so "/srv/pages-old/a" is not within "/srv/pages" although the text
// begins alike. The folder itself does not count as within.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inner = path.begin();
    for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
        if (inner == path.end() || *inner != *outer) {
            return false;
        }
    }
    return inner != path.end();
}

}  // namespace

PageFolder::PageFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> PageFolder::page(std::string_view path) const {
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    path.remove_prefix(1);
    if (!isPlainPageName(path)) {
        return std::nullopt;
    }
    std::error_code error;
    // Both paths are made canonical, or a folder reached through a link would never match its own
    // files.
    const auto folder = std::filesystem::canonical(folder_, error);
    if (error) {
        return std::nullopt;
    }
    const auto file = std::filesystem::canonical(folder / (std::string(path) + ".html"), error);
    if (error || !isWithin(file, folder) || !std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

}  // namespace standin
