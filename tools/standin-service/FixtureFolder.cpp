/*
 * Answers which releases exist by asking the disk on each call, with no cached state. Versions
 * come from the app bundles and images from the agent folder, so one may be present without the
 * other. Absence of either is an empty optional, not an error.
 */
#include "FixtureFolder.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "Bundle.h"

namespace standin {

namespace {

std::optional<std::string> versionOf(const std::filesystem::path& bundle) {
    const auto found = platform::Bundle::atPath(bundle);
    return found ? found->shortVersion() : std::nullopt;
}

bool isPlainName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Yields one number per dotted part: "5.10" gives {5, 10}, "5.x" gives {5, 0} and an empty text
// {0}. A part too large for the type also counts as 0.
std::vector<unsigned long long> versionParts(std::string_view version) {
    std::vector<unsigned long long> parts;
    while (true) {
        const auto dot = version.find('.');
        const auto part = version.substr(0, dot);
        unsigned long long value = 0;
        const auto [end, status] = std::from_chars(part.data(), part.data() + part.size(), value);
        parts.push_back(status == std::errc() && end == part.data() + part.size() ? value : 0);
        if (dot == std::string_view::npos) {
            return parts;
        }
        version.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<std::string> FixtureFolder::agentVersion() const {
    return versionOf(folder_ / "bundles" / "Ruvo.app");
}

std::optional<std::string> FixtureFolder::pellarVersion() const {
    return versionOf(folder_ / "bundles" / "Ruvo Tessro Pellar.app");
}

std::optional<std::filesystem::path> FixtureFolder::image(std::string_view name,
                                                          std::string_view variant) const {
    if (name != "RuvoMac.dmg" && name != "RuvoTessroPellar.dmg") {
        return std::nullopt;
    }
    auto file = folder_ / "agent";
    if (!variant.empty()) {
        // Letters a to z, digits and hyphens leave no room for dots or slashes, so the variant
        // names one folder directly under variants.
        if (!isPlainName(variant)) {
            return std::nullopt;
        }
        file = file / "variants" / variant;
    }
    file /= name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}

bool versionIsOlder(std::string_view version, std::string_view than) {
    auto a = versionParts(version);
    auto b = versionParts(than);
    // Padding makes "5.9" equal "5.9.0"; without it the shorter list would compare as older.
    const auto length = std::max(a.size(), b.size());
    a.resize(length, 0);
    b.resize(length, 0);
    return a < b;
}

}  // namespace standin
