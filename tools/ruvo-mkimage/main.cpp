// ruvo-mkimage --volume-name NAME [--key SECRETFILE] SOURCE_FOLDER IMAGE_FILE
//
// Builds a squashfs disk image of SOURCE_FOLDER whose root also holds
// ".VolumeName" with NAME, the name ruvo-diskimage attaches it under. With
// --key the root also holds the signed manifest of the folder's top-level
// items (VolumeManifest.h) in place of any the folder holds; without it a
// manifest that `ruvo-codesign sign-volume` wrote into the folder goes in as
// it is. The source folder is left as it is. The image is reproducible:
// owners are root, times are zero, and no extended attributes are kept.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BundleSignature.h"
#include "DiskImage.h"
#include "FileIo.h"
#include "FileManager.h"
#include "Process.h"
#include "VolumeManifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMksquashfs = "/usr/bin/mksquashfs";
constexpr const char* kVolumeNameFile = ".VolumeName";

int fail(const std::string& message) {
    std::cerr << "ruvo-mkimage: " << message << '\n';
    return 1;
}

int usage() {
    return fail(
        "usage: ruvo-mkimage --volume-name NAME [--key SECRETFILE] SOURCE_FOLDER IMAGE_FILE");
}

constexpr std::size_t kMaxKeyFileSize = 4096;

std::optional<platform::codesign::SecretKey> readSecretKey(const std::string& path) {
    platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        fail(path + ": " + platform::errorText(errno));
        return std::nullopt;
    }
    auto text = platform::readToEnd(file.get(), kMaxKeyFileSize);
    if (!text) {
        fail(path + ": " + text.error().text());
        return std::nullopt;
    }
    auto key = platform::codesign::parseSecretKeyFile(*text);
    sodium_memzero(text->data(), text->size());
    if (!key) {
        fail(path + ": not a secret-key file");
    }
    return key;
}

bool writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out.flush());
}

// mksquashfs runs a pseudo file's command through /bin/sh.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// A private folder for the name file, removed with the object.
class StagingFolder {
public:
    static std::optional<StagingFolder> create() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = (base != nullptr && *base == '/') ? base : "/tmp";
        pattern += "/ruvo-mkimage.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return std::nullopt;
        }
        return StagingFolder(pattern);
    }
    ~StagingFolder() {
        if (!path_.empty()) {
            platform::FileManager().removeItemAtPath(path_).ignore();
        }
    }
    StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    StagingFolder& operator=(StagingFolder&&) = delete;

    const fs::path& path() const { return path_; }

private:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<std::string> name;
    std::optional<std::string> keyPath;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if ((arguments[i] == "--volume-name" || arguments[i] == "--key") &&
            i + 1 < arguments.size()) {
            (arguments[i] == "--key" ? keyPath : name) = arguments[i + 1];
            ++i;
        } else {
            positional.push_back(arguments[i]);
        }
    }
    if (!name || positional.size() != 2) {
        return usage();
    }
    if (auto named = platform::checkVolumeName(*name); !named) {
        return fail(named.error().text());
    }
    std::error_code error;
    // Absolute paths, so that neither can be taken for an option.
    const fs::path source = fs::absolute(positional[0], error);
    const fs::path image = fs::absolute(positional[1], error);
    if (error || !fs::is_directory(source)) {
        return fail(positional[0] + " is not a folder");
    }

    auto staging = StagingFolder::create();
    if (!staging) {
        return fail("cannot make a temporary folder");
    }
    // Each file the tool adds goes in as a pseudo file, and one of that name
    // the source may already hold is left out, so the image says what was
    // asked for.
    std::vector<std::pair<std::string, std::string>> added{{kVolumeNameFile, *name + "\n"}};
    if (keyPath) {
        const auto key = readSecretKey(*keyPath);
        if (!key) {
            return 1;
        }
        const auto signature = platform::codesign::signVolumeFolder(source, *name, *key);
        if (!signature) {
            return fail(source.string() + ": " + signature.error().text());
        }
        added.emplace_back(platform::codesign::kVolumeManifestFileName, signature->manifest);
        added.emplace_back(platform::codesign::kVolumeSignatureFileName, signature->signature);
    }
    std::vector<std::string> command = {
        kMksquashfs, source.string(), image.string(), "-noappend", "-all-root", "-no-xattrs",
        "-comp",     "lz4",           "-mkfs-time",   "0",         "-all-time", "0",
        "-quiet",    "-no-progress"};
    std::vector<std::string> excluded;
    for (std::size_t i = 0; i < added.size(); ++i) {
        const fs::path file = staging->path() / ("added-" + std::to_string(i));
        if (!writeFile(file, added[i].second)) {
            return fail("cannot write " + file.string());
        }
        command.insert(command.end(), {"-p", added[i].first + " f 444 root root cat " +
                                                 shellQuoted(file.string())});
        excluded.push_back(added[i].first);
    }
    // -e takes every argument after it, so it comes last.
    command.push_back("-e");
    command.insert(command.end(), excluded.begin(), excluded.end());
    const auto run = platform::runProcess(command, platform::OutputHandling::CaptureWithErrors);
    if (run.terminationStatus != 0) {
        std::string detail = run.error.empty() ? run.standardOutput : run.error;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) {
            detail.pop_back();
        }
        const auto lastLine = detail.rfind('\n');
        fs::remove(image, error);
        return fail("mksquashfs failed for " + image.string() + ": " +
                    (lastLine == std::string::npos ? detail : detail.substr(lastLine + 1)));
    }
    return 0;
}
