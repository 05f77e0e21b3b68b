#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The disk images and bundles that the build makes for the tests
// (tools/standin-agent), in <build>/fixtures. The stand-in service serves the
// same images: "/agent/RuvoMac.dmg" is agentImage(), and
// "/agent/variants/<variant>/RuvoMac.dmg" is agentImage(variant); likewise
// for RuvoTessroPellar.dmg. The variant "not-found" has no file: the
// service answers it with 404.
namespace Fixtures {

// <build>/fixtures.
std::filesystem::path folder();
// True when the build made the images (it needs the signing and image tools).
bool available();

// The agent's image (volume "Ruvo": Ruvo.app and its six companions), sound
// when the variant is empty, else one of agentVariants().
std::filesystem::path agentImage(std::string_view variant = {});
// The update's image (volume "Pellar Plugin": a newer signed
// "Ruvo Tessro Pellar.app"), sound when the variant is empty, else one of
// pellarVariants().
std::filesystem::path pellarImage(std::string_view variant = {});

// The signed bundles the sound images hold, unpacked.
std::filesystem::path agentBundle();
std::filesystem::path pellarBundle();
// Their CFBundleShortVersionString.
std::string agentVersion();
std::string pellarVersion();

// A sound, signed agent of an older version (0.9.1), unpacked; the variant
// "previous" is its image.
std::filesystem::path previousAgentBundle();
std::string previousAgentVersion();

// "changed-byte" (a byte of the signed executable changed after signing),
// "extra-file", "missing-file", "link-out" (a link leading out of the
// bundle), "other-key" (signed with the other test key), "unsigned",
// "truncated" (the image cut short).
const std::vector<std::string>& agentVariants();
// "tampered", "unsigned", "other-key".
const std::vector<std::string>& pellarVariants();

// Images whose bundle verifies but whose volume does not match its signed
// manifest (every sound image carries one): "unsigned-volume" (the manifest
// is missing), "companion-changed" (a file of extras_mac changed after
// signing), "companion-oversized" (RuvoPingAgent grown by 64 MiB of zeros
// after signing), "volume-trailing-blank" and "volume-pellar-plugin" (the
// sound agent, signed for the volume "Ruvo " or "Pellar Plugin").
const std::vector<std::string>& agentVolumeVariants();
// "unsigned-volume".
const std::vector<std::string>& pellarVolumeVariants();

// The address under which the stand-in serves an image on `host`; an empty
// variant is the sound image.
std::string agentImageUrl(std::string_view host, std::string_view variant = {});
std::string pellarImageUrl(std::string_view host, std::string_view variant = {});

}  // namespace Fixtures

// Skips the current test, with the reason, when the build made no fixtures.
#define RUVO_REQUIRE_FIXTURES()                                                      \
    do {                                                                             \
        if (!::Fixtures::available()) {                                              \
            GTEST_SKIP() << "no fixture images in " << ::Fixtures::folder().string() \
                         << " (the build needs ruvo-codesign and ruvo-mkimage)";     \
        }                                                                            \
    } while (false)
