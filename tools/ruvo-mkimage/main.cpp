// ruvo-mkimage --volume-name NAME SOURCE_FOLDER IMAGE_FILE
//
// Builds a squashfs disk image of SOURCE_FOLDER whose root also holds
// ".VolumeName" with NAME, the name ruvo-diskimage attaches it under. The
// source folder is left as it is. The image is reproducible: owners are root,
// times are zero, and no extended attributes are kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "DiskImage.h"
#include "FileManager.h"
#include "Process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMksquashfs = "/usr/bin/mksquashfs";
constexpr const char* kVolumeNameFile = ".VolumeName";

int fail(const std::string& message) {
    std::cerr << "ruvo-mkimage: " << message << '\n';
    return 1;
}

int usage() {
    return fail("usage: ruvo-mkimage --volume-name NAME SOURCE_FOLDER IMAGE_FILE");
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
            platform::FileManager::defaultManager().removeItemAtPath(path_).ignore();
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
    if (argc != 5 || std::string(argv[1]) != "--volume-name") {
        return usage();
    }
    const std::string name = argv[2];
    if (auto named = platform::checkVolumeName(name); !named) {
        return fail(named.error().text());
    }
    std::error_code error;
    // Absolute paths, so that neither can be taken for an option.
    const fs::path source = fs::absolute(argv[3], error);
    const fs::path image = fs::absolute(argv[4], error);
    if (error || !fs::is_directory(source)) {
        return fail(std::string(argv[3]) + " is not a folder");
    }

    auto staging = StagingFolder::create();
    if (!staging) {
        return fail("cannot make a temporary folder");
    }
    const fs::path nameFile = staging->path() / "name";
    {
        std::ofstream out(nameFile, std::ios::binary);
        out << name << '\n';
        if (!out.flush()) {
            return fail("cannot write " + nameFile.string());
        }
    }

    // The name goes in as a pseudo file, and a ".VolumeName" the source may
    // already hold is left out, so the image says what was asked for.
    const std::string pseudoFile =
        std::string(kVolumeNameFile) + " f 444 root root cat " + shellQuoted(nameFile.string());
    const std::vector<std::string> command = {kMksquashfs, source.string(), image.string(),
                                              "-noappend", "-all-root", "-no-xattrs", "-comp",
                                              "lz4", "-mkfs-time", "0", "-all-time", "0", "-quiet",
                                              "-no-progress", "-p", pseudoFile,
                                              // -e takes every argument after it, so it comes last.
                                              "-e", kVolumeNameFile};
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
