// The replacement at exit of a large signed bundle (verification of the
// staged bundle, the checked copy beside the target, the exchanging rename and
// the removal of the old bundle) against `cp -a` of the same bundle into the
// same folder, in the same run with the same warm caches.
//
// replace_bench --codesign TOOL --key SECRETKEY [--size-mib N] [--runs R]
//               [--folder DIR]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BundleReplacement.h"
#include "CodeSignature.h"
#include "FileManager.h"
#include "Process.h"
#include "SessionDetails.h"
#include "Utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds and signs two bundles of equal size, an old one and a staged new one, then times in each
// run a plain copy, a copy flushed to disk and the application's own replacement of the old
// bundle. Further measurements split that last figure into one signature check, the replacement
// without a check and the removal of a bundle. The replacement takes its paths from the shared
// session, which must be filled in first. Flushes between the steps keep one step's pending writes
// out of the next one's time, and all files lie in one folder named after the process.
struct Options {
    std::string codesign;
    std::string key;
    int sizeMib = 200;
    int runs = 5;
    fs::path folder = fs::temp_directory_path();
};

// Does not return, so parse can call it wherever an argument is wrong and go on as if the argument
// were right.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: replace_bench --codesign TOOL --key SECRETKEY [--size-mib N] "
                 "[--runs R] [--folder DIR]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Flags come with a value without exception, so one at the end has nothing to read.
        if (i + 1 >= argc) {
            usage();
        }
        // Moves past the value, so the loop's own step lands on the next flag.
        const std::string value = argv[++i];
        if (flag == "--codesign") {
            options.codesign = value;
        } else if (flag == "--key") {
            options.key = value;
        } else if (flag == "--size-mib") {
            // Text that is not a number counts as 0 and is raised to 1, as for the runs below.
            options.sizeMib = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--runs") {
            options.runs = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--folder") {
            options.folder = value;
        } else {
            usage();
        }
    }
    if (options.codesign.empty() || options.key.empty()) {
        usage();
    }
    return options;
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its mode is set. Setting the mode explicitly makes it independent of the process's umask.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
}

// A bundle of the given size: a few large resources, as an application with
// an embedded runtime has, and a folder of small ones.
void makeBundle(const fs::path& bundle, const std::string& version, int sizeMib) {
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.ruvotessro.Pellar</string>"
              "<key>CFBundleExecutable</key><string>ruvo-tessro-pellar</string>"
              "<key>CFBundleShortVersionString</key><string>" +
                  version + "</string></dict></plist>\n",
              0644);
    // The version goes into this script as well as the property list, so the old and new bundles
    // differ in both. The name must match the CFBundleExecutable above.
    writeFile(bundle / "Contents/Linux/ruvo-tessro-pellar", "#!/bin/sh\necho " + version + "\n",
              0755);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        // Fills the block with varied bytes, so the files are neither empty of data nor sparse.
        block[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    constexpr int kSmallFiles = 200;
    constexpr int kSmallBytes = 16 * 1024;
    // The small files take 200 * 16 KiB, which is 3 whole MiB in integer division. A size of 200
    // leaves 197 MiB: twelve parts of 16 MiB and one of 5. With a size of 3 or less there are no
    // large parts.
    const int largeMib = sizeMib - kSmallFiles * kSmallBytes / (1 << 20);
    for (int file = 0, written = 0; written < largeMib; ++file) {
        const int mib = std::min(16, largeMib - written);
        std::string bytes;
        for (int i = 0; i < mib; ++i) {
            // Writes the part's number into the block, a different byte for each MiB, so that one
            // part's content differs from the next one's.
            block[static_cast<std::size_t>(i)] = static_cast<char>(file);
            bytes += block;
        }
        writeFile(bundle / ("Contents/Resources/runtime/part" + std::to_string(file) + ".bin"),
                  bytes, 0644);
        written += mib;
    }
    for (int i = 0; i < kSmallFiles; ++i) {
        // Each page starts one byte further into the block: page 5 holds bytes 5 to 16,388. The
        // last start, 199, is far from the block's end, so all pages have the full length.
        writeFile(bundle / ("Contents/Resources/pages/page" + std::to_string(i) + ".html"),
                  block.substr(static_cast<std::size_t>(i), kSmallBytes), 0644);
    }
}

void sign(const Options& options, const fs::path& bundle) {
    const auto run =
        platform::runProcess({options.codesign, "sign", "--key", options.key, bundle.string()},
                             platform::OutputHandling::CaptureWithErrors);
    // Without a signature none of the later figures would mean anything, so the bench ends here
    // and shows what the tool printed.
    if (run.terminationStatus != 0) {
        std::fprintf(stderr, "signing %s failed: %s%s\n", bundle.c_str(),
                     run.standardOutput.c_str(), run.error.c_str());
        std::exit(1);
    }
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Sorts a copy and takes the middle, the third smallest of five runs. The list must not be empty,
// which the minimum of one run ensures.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const fs::path root = options.folder / ("replace-bench-" + std::to_string(::getpid()));
    // The slash at the end stays in the text that is later handed to the session as the native
    // folder.
    const fs::path staging = root / "staging/";
    const fs::path install = root / "install";
    const fs::path staged = staging / "Ruvo Tessro Pellar.app";
    const fs::path target = install / "Ruvo Tessro Pellar.app";
    const fs::path old = root / "old.app";
    fs::create_directories(install);

    makeBundle(staged, "2.0.0", options.sizeMib);
    makeBundle(old, "1.0.0", options.sizeMib);
    sign(options, staged);
    sign(options, old);
    // Done before anything is timed, so a bundle that does not verify is reported as such and not
    // as a failed replacement.
    if (const auto check = platform::verifyBundleSignature(staged.string()); !check) {
        std::fprintf(stderr, "the signed bundle does not verify: %s\n",
                     check.error().text().c_str());
        return 1;
    }

    auto& session = SessionDetails::getInstance();
    // The replacement is called with nothing but a file manager, so the flag, the target and the
    // staging folder reach it through this shared object.
    session.setIsAppReplaceFlag(true);
    session.setPellarAppPath(target.string());
    session.setRuvoPellarNativeFolder(staging.string());

    // The log lines go nowhere; only their cost stays in the figure.
    std::fflush(stderr);
    // Kept for the whole loop, because the error output is turned away and brought back once per
    // run.
    const int savedStderr = ::dup(STDERR_FILENO);
    std::vector<double> copies;
    std::vector<double> durableCopies;
    std::vector<double> replacements;
    const std::string copyTarget = (install / "copy.app").string();
    for (int run = 0; run < options.runs; ++run) {
        const auto copyStart = Clock::now();
        const auto copy = platform::runProcess({"/bin/cp", "-a", staged.string(), copyTarget});
        copies.push_back(seconds(Clock::now() - copyStart));
        // The copy must be gone before the next one: cp would put the bundle inside an existing
        // folder instead of creating it under this name.
        fs::remove_all(copyTarget);
        // Writes out what the copy and its removal left pending, which would otherwise slow down
        // the next measurement.
        platform::runProcess({"/bin/sync", "-f", install.string()});

        // The same copy made durable, as the replacement makes its copy
        // before the swap.
        const auto durableStart = Clock::now();
        platform::runProcess({"/bin/cp", "-a", staged.string(), copyTarget});
        platform::runProcess({"/bin/sync", "-f", copyTarget});
        durableCopies.push_back(seconds(Clock::now() - durableStart));
        fs::remove_all(copyTarget);
        platform::runProcess({"/bin/sync", "-f", install.string()});
        if (copy.terminationStatus != 0) {
            std::fprintf(stderr, "cp -a failed\n");
            return 1;
        }

        // Puts the old version back, since a replacement leaves the new one here. On the first run
        // there is nothing to remove, which is no error. The staged bundle is reused as it is, so
        // it has to outlast each replacement.
        fs::remove_all(target);
        platform::runProcess({"/bin/cp", "-a", old.string(), target.string()});
        platform::runProcess({"/bin/sync", "-f", install.string()});
        [[maybe_unused]] FILE* quiet = std::freopen("/dev/null", "w", stderr);
        const auto replaceStart = Clock::now();
        platform::FileManager files;
        Utils::updatePellarIfNeeded(files);
        replacements.push_back(seconds(Clock::now() - replaceStart));
        // Buffered log lines must go out while the descriptor still points at /dev/null; after the
        // dup2 they would appear on the terminal.
        std::fflush(stderr);
        ::dup2(savedStderr, STDERR_FILENO);
        if (!platform::verifyBundleSignature(target.string())) {
            std::fprintf(stderr, "the replaced bundle does not verify\n");
            return 1;
        }
    }
    // Where the time goes: one signature check of the bundle, and the
    // replacement with no check at all.
    const auto verifyStart = Clock::now();
    // Only the time matters here; the same bundle was verified before the runs.
    platform::verifyBundleSignature(staged.string()).ignore();
    const double verification = seconds(Clock::now() - verifyStart);
    std::vector<double> unchecked;
    for (int run = 0; run < options.runs; ++run) {
        const auto start = Clock::now();
        // The target left by the last run is still in place, so there is a bundle to exchange here
        // too. The check passed in looks at nothing, which leaves the copying, swapping and
        // removing.
        platform::replaceBundle(staged, target, [](const fs::path&) {
            return platform::Status();
        }).ignore();
        unchecked.push_back(seconds(Clock::now() - start));
    }
    // The removal of the installed bundle after the swap, alone: an old
    // bundle that is on disk takes the file system a while to free.
    std::vector<double> removals;
    for (int run = 0; run < options.runs; ++run) {
        platform::runProcess({"/bin/cp", "-a", old.string(), copyTarget});
        platform::runProcess({"/bin/sync", "-f", install.string()});
        const auto start = Clock::now();
        fs::remove_all(copyTarget);
        removals.push_back(seconds(Clock::now() - start));
    }
    // The figures are all in memory by now, so the folder can go before they are printed.
    fs::remove_all(root);

    const double copy = median(copies);
    const double replacement = median(replacements);
    std::printf("bundle: %d MiB, runs: %d\n", options.sizeMib, options.runs);
    std::printf("cp -a:              %.3f s (median)\n", copy);
    std::printf(
        "replacement at exit: %.3f s (median; verification, checked copy, flush, "
        "swap, removal)\n",
        replacement);
    // A copy of 1.00 s and a replacement of 1.20 s give 1.20, just within the goal.
    std::printf("ratio: %.2f (goal <= 1.20)\n", replacement / copy);
    // The flushed copy is the closer comparison, as the replacement flushes its copy too; the
    // ratio above is against a copy that may still be partly in memory.
    std::printf("cp -a then sync -f:  %.3f s (median); ratio against it: %.2f\n",
                median(durableCopies), replacement / median(durableCopies));
    std::printf(
        "of which one signature check: %.3f s; the replacement without it: %.3f s "
        "(ratio %.2f)\n",
        verification, median(unchecked), median(unchecked) / copy);
    std::printf("of which removing the old bundle: %.3f s (median)\n", median(removals));
    return 0;
}
