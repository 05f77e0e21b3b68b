/*
 * Ties each local page to a fixed file name and builds the rest on those names: finding a page's
 * file, spotting its name in an address and recognising its path. The folder is the one given at
 * construction or, failing that, the running bundle's resources, looked up again on each call.
 * Without a folder no file is found and no path matches.
 */
#include "LocalPages.h"

#include <system_error>
#include <utility>

#include "Bundle.h"

namespace {

// isNamedIn() and holds() walk this list, so a page left out of it would be neither recognised nor
// matched.
constexpr LocalPage kPages[] = {LocalPage::Misconfiguration, LocalPage::NoInternet};

}  // namespace

std::string_view LocalPages::fileName(LocalPage page) {
    switch (page) {
        case LocalPage::Misconfiguration:
            return "MisconfigurationPage.html";
        case LocalPage::NoInternet:
            break;
    }
    return "NoInternetPage.html";
}

bool LocalPages::isNamedIn(std::string_view address) {
    for (const LocalPage page : kPages) {
        if (address.find(fileName(page)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

LocalPages::LocalPages(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> LocalPages::folder() const {
    if (folder_) {
        return folder_;
    }
    if (const auto bundle = platform::Bundle::main()) {
        return bundle->resourcesPath();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> LocalPages::file(LocalPage page) const {
    const auto where = folder();
    if (!where) {
        return std::nullopt;
    }
    auto path = *where / fileName(page);
    std::error_code error;
    // With the error_code overload a failed lookup yields false instead of an exception, so it
    // counts as a missing page.
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    return path;
}

bool LocalPages::holds(const std::filesystem::path& path) const {
    const auto where = folder();
    if (!where) {
        return false;
    }
    const auto page = path.lexically_normal();
    for (const LocalPage each : kPages) {
        if (page == (*where / fileName(each)).lexically_normal()) {
            return true;
        }
    }
    return false;
}
