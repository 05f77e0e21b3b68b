#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

// The releases the service publishes: the images and bundles that the build
// made (tools/standin-agent) in one folder. Everything is looked up at each
// request, so a service started before the images were made, or without
// them, answers as a service with nothing published.
class FixtureFolder {
public:
    explicit FixtureFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The published agent's and application's versions; absent without them.
    std::optional<std::string> agentVersion() const;
    std::optional<std::string> pellarVersion() const;

    // The image file for "RuvoMac.dmg" or "RuvoTessroPellar.dmg", sound when
    // the variant is empty; absent when there is no such file or the names
    // are not plain.
    std::optional<std::filesystem::path> image(std::string_view name,
                                               std::string_view variant) const;

    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Dotted versions compared part by part as numbers ("5.10" is newer than
// "5.9"); a missing part counts as 0, and so does one that is not a number.
bool versionIsOlder(std::string_view version, std::string_view than);

}  // namespace standin
