/*
 * Builds small bundles on disk, turns directory trees into maps that tests can compare, and runs
 * the signing tool on bundles and volumes. Building writes the contents first and sets the modes
 * last, in one walk over the finished tree. The signing calls return nothing on success and a
 * printable message on failure, so a value means trouble.
 */
#include "TestBundles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "Bundle.h"
#include "Files.h"
#include "Process.h"

namespace TestBundles {

namespace fs = std::filesystem;

void make(const fs::path& path, const Layout& layout) {
    const fs::path contents = path / "Contents";
    writeWholeFile(
        contents / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>CFBundleIdentifier</key><string>com.ruvotessro.Pellar</string>\n"
        "<key>CFBundleExecutable</key><string>ruvo-tessro-pellar</string>\n"
        "<key>CFBundleShortVersionString</key><string>" +
            layout.version + "</string>\n" +
            (layout.packageManaged ? "<key>RuvoInstalledBy</key><string>package</string>\n" : "") +
            "</dict></plist>\n");
    // Running this script prints the version, for example "version 1.0.0", so its output tells
    // which bundle is in place.
    writeWholeFile(contents / "Linux/ruvo-tessro-pellar",
                   "#!/bin/sh\necho version " + layout.version + "\n");
    writeWholeFile(contents / "Resources/NoInternetPage.html", "<p>offline " + layout.version);
    writeWholeFile(contents / "Resources/pages/MisconfigurationPage.html", "<p>misconfigured");
    // The target is relative to the link's own folder, so it still resolves after the bundle is
    // copied or moved. This call throws when the link already exists, so the path must not hold an
    // earlier bundle.
    fs::create_symlink("pages/MisconfigurationPage.html",
                       contents / "Resources/MisconfigurationLink.html");
    if (layout.largeFileBytes > 0) {
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) {
            // The bytes depend on the length of the version text, not its characters: "1.0.0" and
            // "2.0.0" both start with 5, then 136, while "1.10.0" starts with 6.
            block[i] = static_cast<char>((i * 131 + layout.version.size()) & 0xff);
        }
        std::string large;
        large.reserve(static_cast<std::size_t>(layout.largeFileBytes));
        while (large.size() < layout.largeFileBytes) {
            // The last append is cut to what remains: 2,621,440 bytes take two full blocks of
            // 1,048,576 and then 524,288.
            large.append(
                block, 0,
                std::min<std::size_t>(
                    block.size(), static_cast<std::size_t>(layout.largeFileBytes - large.size())));
        }
        writeWholeFile(contents / "Resources/large.bin", large);
    }
    // Modes are set with chmod because, unlike modes given at creation, they are not reduced by
    // the umask.
    const mode_t program = layout.carelessModes ? 0777 : 0755;
    const mode_t resource = layout.carelessModes ? 0666 : 0644;
    const mode_t folder = layout.carelessModes ? 0777 : 0755;
    ::chmod((contents / "Linux/ruvo-tessro-pellar").c_str(), program);
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        // chmod follows links and would change the target instead.
        if (entry.is_symlink()) {
            continue;
        }
        if (entry.is_directory()) {
            ::chmod(entry.path().c_str(), folder);
        } else if (entry.path().filename() != "ruvo-tessro-pellar") {
            ::chmod(entry.path().c_str(), resource);
        }
    }
    ::chmod(path.c_str(), folder);
}

Snapshot snapshot(const fs::path& root) {
    Snapshot result;
    std::error_code error;
    // A root that cannot be opened gives an empty snapshot, not an exception.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        struct stat status {};
        // lstat describes a link itself, where stat would report its target and the link branch
        // below would never be taken.
        if (::lstat(it->path().c_str(), &status) != 0) {
            continue;
        }
        Entry entry;
        // The mask drops the file type bits, so a regular file's 0100755 becomes 0755.
        entry.mode = status.st_mode & 07777;
        if (S_ISLNK(status.st_mode)) {
            entry.kind = 'l';
            entry.content = fs::read_symlink(it->path(), error).string();
        } else if (S_ISDIR(status.st_mode)) {
            entry.kind = 'd';
        } else {
            entry.kind = 'f';
            entry.content = readWholeFile(it->path());
        }
        result[fs::relative(it->path(), root).string()] = entry;
    }
    return result;
}

bool sameContent(const Snapshot& a, const Snapshot& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Both maps iterate in key order and have equal sizes, so stepping them together pairs
    // matching names, and j cannot pass its end before i does.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.kind != j->second.kind ||
            i->second.content != j->second.content) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> versionOf(const fs::path& bundle) {
    // An absent result covers both a path that yields no bundle and a bundle without a version.
    const auto found = platform::Bundle::atPath(bundle);
    return found ? found->shortVersion() : std::nullopt;
}

std::optional<std::string> sign(const fs::path& bundle, const std::string& tool,
                                const std::string& secretKey) {
    const auto run = platform::runProcess({tool, "sign", "--key", secretKey, bundle.string()},
                                          platform::OutputHandling::CaptureWithErrors);
    if (run.terminationStatus == 0) {
        return std::nullopt;
    }
    return "signing " + bundle.string() + " failed (" + std::to_string(run.terminationStatus) +
           "): " + run.standardOutput + run.error;
}

std::optional<std::string> signVolume(const fs::path& volume, const std::string& tool,
                                      const std::string& secretKey) {
    // The volume name is the last path component: "/tmp/a/Disk" gives "Disk". A trailing slash
    // would make it empty.
    const auto run = platform::runProcess({tool, "sign-volume", "--key", secretKey, "--volume-name",
                                           volume.filename().string(), volume.string()},
                                          platform::OutputHandling::CaptureWithErrors);
    if (run.terminationStatus == 0) {
        return std::nullopt;
    }
    return "signing the volume " + volume.string() + " failed (" +
           std::to_string(run.terminationStatus) + "): " + run.standardOutput + run.error;
}

}  // namespace TestBundles
