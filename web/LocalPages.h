#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The application's own two pages, which the window shows instead of the
// join page, and which the bridge trusts like it.
enum class LocalPage {
    Misconfiguration,
    NoInternet,
};

// Where the local pages are and what they are called. One object, held by
// the bridge, serves the bridge's trust and the window's loads alike.
class LocalPages {
public:
    // The file name of `page`, by which an address is also recognised as
    // naming it.
    static std::string_view fileName(LocalPage page);

    // Whether an address's text names either page, wherever it points.
    static bool isNamedIn(std::string_view address);

    // `folder` holds the pages; absent means the running bundle's Resources
    // folder, for a program that does not run from a bundle, such as a test.
    explicit LocalPages(std::optional<std::filesystem::path> folder = std::nullopt);

    // The folder the pages are looked up in; absent when there is none.
    std::optional<std::filesystem::path> folder() const;

    // The page's file; absent when the application does not ship it.
    std::optional<std::filesystem::path> file(LocalPage page) const;

    // Whether `path` is one of the two pages of the folder (compared after
    // resolving "." and ".." in both, without asking the file system).
    bool holds(const std::filesystem::path& path) const;

private:
    std::optional<std::filesystem::path> folder_;
};
