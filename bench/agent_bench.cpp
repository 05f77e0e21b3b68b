// Two figures of agent provisioning, measured inside the test world against
// the stand-in service (bench/run-agent-bench.sh sets that up):
//
//   agent_bench download [--mib N] [--runs R]
//     an image of N MiB (256) through the application's HTTP client download
//     against `curl -s -o` of the same address, alternating, R runs (5) each;
//     the ratio of the median wall times and the peak RSS growth of the
//     client's downloads.
//   agent_bench launch --agent-bundle PATH [--runs R]
//     with that (current, signed) agent installed, from the agent-update
//     answer to the agent's process having run its first line (the stand-in
//     agent writes a mark there): the completion's decision, join details,
//     signature check, launch and the agent's own start. R runs (50); median
//     and 90th percentile in milliseconds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ApiHandler.h"
#include "HttpClient.h"
#include "Process.h"
#include "RuvoAppUpgrader.h"
#include "Services.h"
#include "SessionDetails.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The first argument picks one of two measurements, and both follow the same course: a temporary
// home is set up, the error output is sent to a log file there, the application's own services and
// singletons are driven, and steady-clock samples are reduced to percentiles. The home has to be
// in place before anything looks up a path under it. Results arrive through completion callbacks
// that write to the loop's local variables, so a run reads them only after waiting for the pending
// requests. The exit status is 0 for a full measurement, 1 for a failed one and 2 for wrong
// arguments.
constexpr const char* kHost = "pellar.ruvotessro.com";

// Keeps the fraction, which whole milliseconds would cut off: 1,500,000 ns gives 1.5.
double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The steady clock is CLOCK_MONOTONIC, which the agent's mark is read from.
std::vector<Clock::time_point> readMarks(const fs::path& path) {
    // The file is read from the start at each call. While it does not exist yet, the first getline
    // fails and the result is empty, so callers can poll before the agent has written anything.
    std::vector<Clock::time_point> marks;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // A line holds nanoseconds since the clock's epoch, which makes the other process's mark
        // directly comparable with a Clock::now() taken here.
        marks.emplace_back(std::chrono::nanoseconds(std::strtoll(line.c_str(), nullptr, 10)));
    }
    return marks;
}

// The mark of the agent started `count`-th, once it is there.
std::optional<Clock::time_point> waitForMark(const fs::path& path, std::size_t count,
                                             std::chrono::seconds timeout) {
    // Polls once a millisecond until the deadline. The time returned is the one the agent wrote,
    // so the polling step adds nothing to the figures. The count starts at 1, since the mark is
    // looked up at count - 1: a count of 3 returns marks[2].
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto marks = readMarks(path);
        if (marks.size() >= count) {
            return marks[count - 1];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// Takes its own copy, so sorting leaves the caller's order alone. The index is rounded down with
// no interpolation: 50 values at 0.9 give 0.9 * 49 = 44.1, so values[44], the 45th smallest. There
// must be at least one value, because size() - 1 wraps around on an empty vector.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// kB from a "Name:   1234 kB" line of /proc/self/status.
long statusKilobytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon is part of the prefix, so a longer field name that starts the same way does
        // not match. strtol then skips the padding and stops at the unit.
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    // No such field, which callers can tell from a real size by the sign.
    return -1;
}

// Lets VmHWM measure from now on.
void resetPeakRss() {
    // The temporary stream closes at the end of this statement, so the write has been handed to
    // the kernel before the caller starts what it measures.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    // Starts behind the mode in argv[1]. The bound keeps argv[i + 1] inside the arguments, so a
    // name given last without a value yields the fallback. The first match wins.
    for (int i = 2; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return argv[i + 1];
        }
    }
    return fallback;
}

// A private home, so the bench touches nothing of the user's.
fs::path useTemporaryHome() {
    // mkdtemp replaces the Xs in place, so this has to be a writable array and not a pointer to a
    // literal. The path below copies the text before the array goes out of scope.
    char pattern[] = "/tmp/ruvo-agent-bench-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    return home;
}

// The log lines go where the application's would: a file, not a terminal.
void logToFile(const fs::path& path) {
    // The close-on-exec flag belongs to this descriptor alone. The copy that dup2 makes does not
    // carry it, so child processes can still inherit the log as their error output. If the file
    // cannot be opened, the error output stays as it was.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file >= 0) {
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
}

bool scriptStandin(const nlohmann::json& answer) {
    const char* control = std::getenv("RUVO_STANDIN_CONTROL");
    if (control == nullptr) {
        return false;
    }
    platform::HttpRequest request;
    request.url = std::string(control) + "/_control/script";
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = answer.dump();
    return platform::applicationServices().http.send(request).status == 200;
}

void writeImage(const fs::path& path, std::size_t mebibytes) {
    std::ofstream out(path, std::ios::binary);
    // One MiB, 131,072 words of 8 bytes, is refilled for each MiB of the file, so memory use does
    // not grow with the image size.
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    // A fixed start makes the image the same in each run of the bench. It must not be zero, as
    // shifting and xoring zero yields zero for ever. The state carries on from block to block, so
    // the blocks do not repeat.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < mebibytes; ++i) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
}

// Both downloads of a run must deliver the full image, or the bench stops with 1. An early return
// leaves the temporary home and its log in place.
int benchDownload(int argc, char** argv) {
    const std::size_t mebibytes = std::stoul(option(argc, argv, "--mib", "256"));
    const int runs = std::stoi(option(argc, argv, "--runs", "5"));
    const fs::path home = useTemporaryHome();
    logToFile(home / "bench.log");

    const fs::path image = home / "RuvoMac.dmg";
    writeImage(image, mebibytes);
    const std::uintmax_t size = fs::file_size(image);
    if (!scriptStandin({{"path", "/bench/RuvoMac.dmg"}, {"status", 200}, {"body_file", image}})) {
        std::printf("the stand-in could not be scripted: run inside the test world\n");
        return 1;
    }
    const std::string url = std::string("https://") + kHost + "/bench/RuvoMac.dmg";
    const fs::path curlOutput = home / "curl.dmg";

    std::vector<double> client;
    std::vector<double> curl;
    long peakGrowth = 0;
    auto& http = platform::applicationServices().http;
    for (int run = 0; run < runs; ++run) {
        // Read before the peak is reset. The growth is the peak during the download minus this,
        // and the largest of the runs is kept.
        const long before = statusKilobytes("VmRSS");
        resetPeakRss();
        std::optional<platform::DownloadResult> result;
        std::uintmax_t received = 0;
        platform::HttpRequest request;
        request.url = url;
        request.timeout = std::chrono::seconds(240);
        const auto start = Clock::now();
        Clock::time_point end;
        http.download(request, [&](platform::DownloadResult done) {
            // Taken first, so that looking up the file's size is not counted as download time.
            end = Clock::now();
            std::error_code error;
            received = fs::file_size(done.temporaryFile, error);
            result = std::move(done);
        });
        // The callback refers to this iteration's locals, so none of them may be read, or go out
        // of scope, while it can still run.
        http.waitForPendingRequests();
        peakGrowth = std::max(peakGrowth, statusKilobytes("VmHWM") - before);
        // An empty result means the callback did not run. If the size could not be read, received
        // holds the largest value of its type and fails the comparison too.
        if (!result || result->error || result->status != 200 || received != size) {
            std::printf("the client's download failed: status %ld, %ju of %ju bytes\n",
                        result ? result->status : 0L, received, size);
            return 1;
        }
        client.push_back(milliseconds(end - start));

        // Lets curl create a new file each time instead of truncating the last one within the
        // measured time. On the first run there is nothing to remove, which is no error.
        fs::remove(curlOutput);
        // Curl's time includes starting the process and waiting for its end.
        const auto curlStart = Clock::now();
        const auto curlRun = platform::runProcess({"/usr/bin/curl", "-s", "-o", curlOutput, url});
        curl.push_back(milliseconds(Clock::now() - curlStart));
        if (curlRun.terminationStatus != 0 || fs::file_size(curlOutput) != size) {
            std::printf("curl failed with status %d\n", curlRun.terminationStatus);
            return 1;
        }
    }
    fs::remove_all(home);

    const double clientMedian = percentile(client, 0.5);
    const double curlMedian = percentile(curl, 0.5);
    std::printf("download of %zu MiB, %d runs each\n", mebibytes, runs);
    std::printf("  client download  median %8.1f ms  (%.0f MiB/s)\n", clientMedian,
                static_cast<double>(mebibytes) / (clientMedian / 1000));
    std::printf("  curl -s -o       median %8.1f ms  (%.0f MiB/s)\n", curlMedian,
                static_cast<double>(mebibytes) / (curlMedian / 1000));
    std::printf("  ratio client/curl       %8.3f  (goal <= 1.05)\n", clientMedian / curlMedian);
    std::printf("  peak RSS growth         %8ld KiB\n", peakGrowth);
    return 0;
}

// Installs the given agent once, then repeats check, answer and launch. A run yields either one
// sample in all three vectors or one failure.
int benchLaunch(int argc, char** argv) {
    const fs::path bundle = option(argc, argv, "--agent-bundle", "");
    const int runs = std::stoi(option(argc, argv, "--runs", "50"));
    if (bundle.empty() || !fs::is_directory(bundle)) {
        std::printf("--agent-bundle must name the signed fixture agent bundle\n");
        return 2;
    }
    const fs::path home = useTemporaryHome();
    logToFile(home / "bench.log");
    // The stand-in agent stays up between starts, as a real one would run
    // its session; later starts reach it and end at once.
    setenv("RUVO_STANDIN_AGENT_LINGER_MS", "10000", 1);
    const fs::path markFile = home / "agent-marks";
    // Handed over through the environment, so it must be set before the first launch.
    setenv("RUVO_STANDIN_AGENT_MARK", markFile.c_str(), 1);

    fs::create_directories(RuvoAppUpgrader::agentSupportFolder());
    // Links are copied as links, which keeps the signed tree in the shape it had.
    fs::copy(bundle, RuvoAppUpgrader::installedAgentPath(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto& session = SessionDetails::getInstance();
    session.setWebServerName(kHost);
    session.setDcName("US");
    session.setSessionKey("918273645");
    session.setName("bench@example.test");
    session.setCustomDomainEnabled("false");

    std::vector<double> decision;
    std::vector<double> toAgent;
    std::vector<double> whole;
    // The number of marks expected in the file so far, which ties a run to the mark its own launch
    // leaves.
    std::size_t launches = 0;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        // Done before the clock starts, so its cost is in none of the three figures.
        RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();
        std::atomic<bool> answered{false};
        Clock::time_point answeredAt;
        Clock::time_point launchedAt;
        const auto start = Clock::now();
        ApiHandler::getInstance().checkRuvoTessroUpdateWithCompletion([&](bool ok) {
            // Stamps taken on both sides of the updater's call: their difference is the time until
            // the call returned, whether or not the agent has run by then.
            answeredAt = Clock::now();
            answered = ok;
            if (ok) {
                RuvoAppUpgrader::getInstance().ruvoAppUpdater();
            }
            launchedAt = Clock::now();
        });
        platform::applicationServices().http.waitForPendingRequests();
        // No launch is expected from such a run, so the mark count is not advanced and the next
        // launch still waits for the right number.
        if (!answered || session.isUpdateNeeded()) {
            ++failures;
            continue;
        }
        // Counted up before the wait: the first launch waits for mark 1.
        const auto agentRan = waitForMark(markFile, ++launches, std::chrono::seconds(20));
        if (!agentRan) {
            ++failures;
            // Brings the count back in line with the file. If the seventh mark did not come and
            // six are there, the count returns to 6 and the next launch waits for the seventh
            // again.
            launches = readMarks(markFile).size();
            continue;
        }
        decision.push_back(milliseconds(launchedAt - answeredAt));
        toAgent.push_back(milliseconds(*agentRan - answeredAt));
        whole.push_back(milliseconds(*agentRan - start));
    }
    // The three vectors grow together, so testing one is enough to keep percentile from getting an
    // empty one.
    if (decision.empty()) {
        std::printf("no run reached the launch (%d failures): run inside the test world\n",
                    failures);
        return 1;
    }
    // The file that logToFile put behind the error output. It has to be read before the home is
    // removed.
    const std::string log = home.string() + "/bench.log";
    std::ifstream lines(log);
    int launched = 0;
    for (std::string line; std::getline(lines, line);) {
        launched += line.find("launched successfully") != std::string::npos ? 1 : 0;
    }
    fs::remove_all(home);

    std::printf("agent-update answer to agent running, current agent installed, %zu runs\n",
                decision.size());
    std::printf(
        "  answer -> agent's first line  median %7.2f ms  p90 %7.2f ms  (goal median < 50 "
        "ms)\n",
        percentile(toAgent, 0.5), percentile(toAgent, 0.9));
    std::printf("  answer -> spawn returned      median %7.2f ms  p90 %7.2f ms\n",
                percentile(decision, 0.5), percentile(decision, 0.9));
    std::printf("  request -> agent's first line median %7.2f ms  p90 %7.2f ms\n",
                percentile(whole, 0.5), percentile(whole, 0.9));
    std::printf("  launches logged      %d of %d\n", launched, runs);
    // Success needs a logged launch for each run as well as no failure: 50 of 50 by default.
    return failures == 0 && launched == runs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the mode is empty, matches neither name and ends in the usage text.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download") {
        return benchDownload(argc, argv);
    }
    if (mode == "launch") {
        return benchLaunch(argc, argv);
    }
    std::printf(
        "usage: %s download [--mib N] [--runs R]\n"
        "       %s launch --agent-bundle PATH [--runs R]\n",
        argv[0], argv[0]);
    return 2;
}
