// Wall time of verifying a signed bundle against sha256sum over the same
// files, both with a warm page cache, median of several interleaved runs
// each. The verifier hashes on up to eight threads, so it is compared with
// sha256sum run eight at a time over the files (xargs -P8), and then both
// again held to one core: sha256sum on its own against the verifier's
// threads sharing that core.
//
// verify_bench [--mib M] [--files N] [--runs R]

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CodeSignature.h"
#include "Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    std::uint64_t mib = 256;
    int files = 2000;
    int runs = 5;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (name == "--mib") {
            options.mib = static_cast<std::uint64_t>(std::max(1L, value));
        } else if (name == "--files") {
            options.files = static_cast<int>(std::max(1L, value));
        } else if (name == "--runs") {
            options.runs = static_cast<int>(std::max(1L, value));
        }
    }
    return options;
}

// A small fast generator: the content only has to defeat any shortcut for
// repeated bytes, not be random.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

// Sizes spread from a few hundred bytes to several MiB, as in an application
// bundle (many small resources, a few large libraries), scaled to the total.
std::vector<std::uint64_t> fileSizes(const Options& options, SplitMix& random) {
    std::vector<double> weights;
    double sum = 0;
    for (int i = 0; i < options.files; ++i) {
        const double exponent = 8.0 + static_cast<double>(random.next() % 1400) / 100.0;
        weights.push_back(std::exp2(exponent));
        sum += weights.back();
    }
    const double total = static_cast<double>(options.mib << 20);
    std::vector<std::uint64_t> sizes;
    for (const double weight : weights) {
        sizes.push_back(static_cast<std::uint64_t>(weight / sum * total));
    }
    return sizes;
}

std::uint64_t makeBundle(const fs::path& bundle, const Options& options,
                         std::vector<fs::path>& files) {
    SplitMix random{42};
    std::uint64_t total = 0;
    std::vector<std::uint64_t> buffer;
    const std::vector<std::uint64_t> sizes = fileSizes(options, random);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const fs::path folder = bundle / "Contents" / (i % 10 == 0 ? "Linux" : "Resources") /
                                ("group" + std::to_string(i % 37));
        fs::create_directories(folder);
        const fs::path file = folder / ("item" + std::to_string(i) + ".bin");
        buffer.resize(sizes[i] / sizeof(std::uint64_t) + 1);
        for (std::uint64_t& word : buffer) {
            word = random.next();
        }
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(buffer.data()),
                   static_cast<std::streamsize>(sizes[i]));
        files.push_back(file);
        total += sizes[i];
    }
    return total;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Pair {
    double baseline = 0;
    double verify = 0;
};

// One warm-up of each, then the two alternate run by run.
Pair interleavedMedians(int runs, const std::function<void()>& baseline,
                        const std::function<void()>& verify) {
    baseline();
    verify();
    std::vector<double> baselineSeconds;
    std::vector<double> verifySeconds;
    for (int i = 0; i < runs; ++i) {
        baselineSeconds.push_back(secondsOf(baseline));
        verifySeconds.push_back(secondsOf(verify));
    }
    return {median(baselineSeconds), median(verifySeconds)};
}

// Holds this process, and what it starts, to the one core it runs on now.
bool holdToOneCore(cpu_set_t& previous) {
    if (sched_getaffinity(0, sizeof previous, &previous) != 0) {
        return false;
    }
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    std::string pattern = (fs::temp_directory_path() / "ruvo-verify-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path bundle = folder / "Bench.app";
    std::vector<fs::path> files;
    const std::uint64_t bytes = makeBundle(bundle, options, files);

    const std::optional<platform::codesign::KeyPair> keys = platform::codesign::generateKeyPair();
    if (!keys) {
        std::fprintf(stderr, "no key pair\n");
        return 1;
    }
    if (const auto signedBundle = platform::codesign::signBundle(bundle, keys->secretKey);
        !signedBundle) {
        std::fprintf(stderr, "signing failed: %s\n", signedBundle.error().text().c_str());
        return 1;
    }

    const fs::path list = folder / "files.list";
    {
        std::ofstream out(list, std::ios::binary);
        for (const fs::path& file : files) {
            out << file.string() << '\0';
        }
    }
    bool sumsFailed = false;
    const auto sums = [&](const std::string& command) {
        return [&, command] {
            sumsFailed |= platform::runProcess({"/bin/sh", "-c", command}).terminationStatus != 0;
        };
    };
    const std::string input = " < '" + list.string() + "' > /dev/null";
    // Sixty-four files per sha256sum keeps eight of them busy to the end.
    const std::string parallelSums = "xargs -0 -P8 -n64 sha256sum" + input;
    const std::string serialSums = "xargs -0 sha256sum" + input;
    std::string verifyFailure;
    const auto verify = [&] {
        const platform::Status check = platform::verifyBundleSignature(bundle, keys->publicKey);
        if (!check) {
            verifyFailure = check.error().text();
        }
    };
    const Pair parallel = interleavedMedians(options.runs, sums(parallelSums), verify);
    cpu_set_t previous;
    if (!holdToOneCore(previous)) {
        std::perror("sched_setaffinity");
        return 1;
    }
    const Pair oneCore = interleavedMedians(options.runs, sums(serialSums), verify);
    sched_setaffinity(0, sizeof previous, &previous);
    fs::remove_all(folder);
    if (sumsFailed || !verifyFailure.empty()) {
        std::fprintf(stderr, "run failed: %s\n", sumsFailed ? "sha256sum" : verifyFailure.c_str());
        return 1;
    }

    std::printf("bundle: %zu files, %.1f MiB\n", files.size(),
                static_cast<double>(bytes) / (1 << 20));
    std::printf("all cores: xargs -P8 sha256sum %.3f s, verify %.3f s (medians of %d)\n",
                parallel.baseline, parallel.verify, options.runs);
    std::printf("  ratio verify / parallel sha256sum: %.2f\n", parallel.verify / parallel.baseline);
    std::printf("one core:  sha256sum %.3f s, verify %.3f s (medians of %d)\n", oneCore.baseline,
                oneCore.verify, options.runs);
    std::printf("  ratio verify / sha256sum: %.2f\n", oneCore.verify / oneCore.baseline);
    return 0;
}
