/*
 * Derives the paths and addresses of the test images and bundles from one folder layout in the
 * build tree. Two parallel helpers share the image names, so an image's path and its address
 * differ only in their root. Building a path checks nothing on disk: available() does that for the
 * sound set, and the version functions open the bundle they read.
 */
#include "Fixtures.h"

#include <stdexcept>

#include "Bundle.h"

namespace {

constexpr std::string_view kAgentImage = "RuvoMac.dmg";
constexpr std::string_view kPellarImage = "RuvoTessroPellar.dmg";

// The variant is not checked against the lists below, so an unknown one yields a path with no file
// behind it. With "unsigned", the agent image is at agent/variants/unsigned/RuvoMac.dmg; an empty
// variant drops both middle folders. Both images sit under "agent".
std::filesystem::path image(std::string_view name, std::string_view variant) {
    auto folder = Fixtures::folder() / "agent";
    if (!variant.empty()) {
        folder = folder / "variants" / variant;
    }
    return folder / name;
}

// Must keep the same folder order as image(). The host is inserted as given, so it may carry a
// port.
std::string imageUrl(std::string_view host, std::string_view name, std::string_view variant) {
    std::string url = "https://" + std::string(host) + "/agent/";
    if (!variant.empty()) {
        url += "variants/" + std::string(variant) + "/";
    }
    return url + std::string(name);
}

// Throws when the bundle cannot be opened or has no version, so a test never compares against an
// empty string.
std::string versionOf(const std::filesystem::path& bundle) {
    const auto found = platform::Bundle::atPath(bundle);
    if (!found || !found->shortVersion()) {
        throw std::runtime_error("no fixture bundle with a version at " + bundle.string());
    }
    return *found->shortVersion();
}

}  // namespace

namespace Fixtures {

std::filesystem::path folder() {
    return std::filesystem::path(RUVO_BINARY_DIR) / "fixtures";
}

bool available() {
    // With an error code passed in, a missing path gives false instead of an exception. Variants
    // and the previous bundle are not looked at.
    std::error_code error;
    return std::filesystem::is_regular_file(agentImage(), error) &&
           std::filesystem::is_regular_file(pellarImage(), error) &&
           std::filesystem::is_directory(agentBundle(), error) &&
           std::filesystem::is_directory(pellarBundle(), error);
}

std::filesystem::path agentImage(std::string_view variant) {
    return image(kAgentImage, variant);
}

std::filesystem::path pellarImage(std::string_view variant) {
    return image(kPellarImage, variant);
}

std::filesystem::path agentBundle() {
    return folder() / "bundles" / "Ruvo.app";
}

std::filesystem::path pellarBundle() {
    return folder() / "bundles" / "Ruvo Tessro Pellar.app";
}

std::string agentVersion() {
    return versionOf(agentBundle());
}

std::filesystem::path previousAgentBundle() {
    return folder() / "bundles" / "previous" / "Ruvo.app";
}

std::string previousAgentVersion() {
    return versionOf(previousAgentBundle());
}

std::string pellarVersion() {
    return versionOf(pellarBundle());
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. "previous" is left out because that image is sound, only older.
const std::vector<std::string>& agentVariants() {
    static const std::vector<std::string> variants = {"changed-byte", "extra-file", "missing-file",
                                                      "link-out",     "other-key",  "unsigned",
                                                      "truncated"};
    return variants;
}

const std::vector<std::string>& pellarVariants() {
    static const std::vector<std::string> variants = {"tampered", "unsigned", "other-key"};
    return variants;
}

const std::vector<std::string>& agentVolumeVariants() {
    static const std::vector<std::string> variants = {
        "unsigned-volume", "companion-changed", "companion-oversized", "volume-trailing-blank",
        "volume-pellar-plugin"};
    return variants;
}

const std::vector<std::string>& pellarVolumeVariants() {
    static const std::vector<std::string> variants = {"unsigned-volume"};
    return variants;
}

std::string agentImageUrl(std::string_view host, std::string_view variant) {
    return imageUrl(host, kAgentImage, variant);
}

std::string pellarImageUrl(std::string_view host, std::string_view variant) {
    return imageUrl(host, kPellarImage, variant);
}

}  // namespace Fixtures
