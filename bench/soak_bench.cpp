// Soak run: the application's window stays open for many minutes on a join
// page that reloads itself, while the stand-in service keeps changing its
// mind: it answers, then answers 503, then drips, then refuses connections,
// a few seconds each, round and round. Every failed load sends the window to
// the no-internet page and starts the probe; every restored connection runs
// the checks and loads the join page again. Runs inside the test world
// (scripts/test-world.sh with the stand-in, a display and a session bus);
// bench/run-soak.sh sets that up.
//
//   soak_bench --app EXE [--minutes N] [--phase SECONDS] [--reload SECONDS] [--keep]
//
// Printed: resident memory, descriptors and threads of the application's
// own process at the start, after the first minute and at the end (memory
// the median of the minute's last ten one-a-second samples, the counts as
// they stand at the minute's end; the descriptors by kind whenever those
// change),
// CPU seconds per minute, the log's bytes per minute with the requests the
// stand-in received in that minute, the longest log line, and crashes (the
// application's own end, and the web content process's, which the
// application logs). The goal: no crash, memory and descriptors within 5 %
// of the first minute's, log bytes in step with the requests, no line longer
// than a few kilobytes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "Services.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: soak_bench --app EXE [--minutes N] [--phase SECONDS] [--reload SECONDS] [--keep]\n"
    "  --minutes  length of the run (10)\n"
    "  --phase    how long the stand-in keeps each behaviour (8)\n"
    "  --reload   how often the join page reloads itself (4)\n"
    "  --keep     leave the application's home folder (with its log) in place\n";

constexpr const char* kToken = "acme-7Q2f9Lx";
constexpr const char* kJoinPath = "/join";
constexpr const char* kCheckUpdatePath = "/api/v1/customer_plugin/check_update";
constexpr double kGoalPercent = 5.0;
// "A few kilobytes": the log quotes at most 4 KiB of outside text.
constexpr std::size_t kLongestLineGoal = 8 * 1024;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "soak_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Options {
    std::string app;
    double minutes = 10;
    double phaseSeconds = 8;
    int reloadSeconds = 4;
    bool keep = false;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--keep") {
            options.keep = true;
            continue;
        }
        if (i + 1 >= argc) {
            fail(flag + " needs a value\n" + kUsage);
        }
        const std::string value = argv[++i];
        if (flag == "--app") {
            options.app = value;
        } else if (flag == "--minutes") {
            options.minutes = std::atof(value.c_str());
        } else if (flag == "--phase") {
            options.phaseSeconds = std::atof(value.c_str());
        } else if (flag == "--reload") {
            options.reloadSeconds = std::atoi(value.c_str());
        } else {
            fail("unknown option " + flag + "\n" + kUsage);
        }
    }
    if (options.app.empty() || options.minutes < 2 || options.phaseSeconds < 1 ||
        options.reloadSeconds < 1) {
        fail(std::string("--app is needed, --minutes at least 2, --phase and --reload at "
                         "least 1\n") +
             kUsage);
    }
    return options;
}

// The stand-in's control port.
class Control {
public:
    Control() {
        const char* address = std::getenv("RUVO_STANDIN_CONTROL");
        if (address == nullptr) {
            fail("not inside the test world (RUVO_STANDIN_CONTROL is unset)");
        }
        base_ = address;
    }

    // Clears the scripts, and with them the request log, after counting it.
    std::size_t resetCountingRequests() {
        const std::size_t received = get("/_control/requests").size();
        post("/_control/reset", json::object());
        return received;
    }
    void script(const json& answer) { post("/_control/script", answer); }
    void setOutage(bool down) { post("/_control/outage", {{"down", down}}); }

    // The update check finds this version current, so a restored connection
    // checks without downloading.
    void offerNoUpdate() {
        script({{"path", kCheckUpdatePath},
                {"body",
                 json({{"representation", {{"update", false}, {"download_url", ""}}}}).dump()}});
    }

    bool waitForEvent(const std::string& name, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            for (const auto& event : get("/_control/page_events")) {
                if (event.value("event", "") == name) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    json get(const std::string& path) {
        platform::HttpRequest request;
        request.url = base_ + path;
        const auto response = platform::applicationServices().http.send(request);
        auto body = json::parse(response.body, nullptr, false);
        return response.status == 200 && body.is_array() ? body : json::array();
    }

    void post(const std::string& path, const json& body) {
        platform::HttpRequest request;
        request.url = base_ + path;
        request.method = "POST";
        request.body = body.dump();
        request.headers = {{"Content-Type", "application/json"}};
        const auto response = platform::applicationServices().http.send(request);
        if (response.status != 200) {
            fail("the stand-in refused " + path + " (status " + std::to_string(response.status) +
                 "): " + response.body);
        }
    }

    std::string base_;
};

// What the stand-in does in each phase, in this order, round and round.
enum class Phase { Answers, Unavailable, Refuses, Drips };
// A probe caught by the drip holds on to its own 10 s end, into the refused
// phase, so the probes of the next 200 phase find the server.
constexpr Phase kPhases[] = {Phase::Answers, Phase::Unavailable, Phase::Drips, Phase::Refuses};

std::size_t enter(Control& control, Phase phase) {
    const json kHtml = {{"Content-Type", "text/html; charset=utf-8"}};
    const std::size_t counted = control.resetCountingRequests();
    control.setOutage(phase == Phase::Refuses);
    control.offerNoUpdate();
    if (phase == Phase::Unavailable) {
        // A maintenance page that asks for itself again, as real ones do.
        for (const char* path : {kJoinPath, kCheckUpdatePath}) {
            control.script(
                {{"path", path},
                 {"status", 503},
                 {"headers", kHtml},
                 {"body",
                  "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"2\"><title>Down for "
                  "maintenance</title><p>Back soon.</p>"}});
        }
    } else if (phase == Phase::Drips) {
        // 25 bytes a second: each answer outlasts the probe's limit and its
        // phase, and the refused phase after it cuts it off. The page asks
        // for itself again, so the window goes on either way.
        control.script({{"path", kJoinPath},
                        {"headers", kHtml},
                        {"body",
                         "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"2\"><title>Slow</"
                         "title><p>" +
                             std::string(250, '.') + "</p>"},
                        {"bytes_per_second", 25}});
        control.script({{"path", kCheckUpdatePath},
                        {"body", json({{"representation", {{"update", false}}}}).dump() +
                                     std::string(400, ' ')},
                        {"bytes_per_second", 25}});
    }
    return counted;
}

std::string readWhole(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Fields of /proc/PID/stat after the command name, which may hold blanks.
std::vector<std::string> statFields(pid_t pid) {
    const auto text = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::vector<std::string> fields;
    std::stringstream stream(text.substr(close + 2));
    for (std::string field; stream >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::vector<pid_t> processTree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        const auto fields = statFields(std::atoi(name.c_str()));
        if (fields.size() > 1) {
            children.emplace(std::atoi(fields[1].c_str()), std::atoi(name.c_str()));
        }
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [begin, end] = children.equal_range(tree[i]);
        for (auto it = begin; it != end; ++it) {
            tree.push_back(it->second);
        }
    }
    return tree;
}

double cpuSeconds(const std::vector<pid_t>& processes) {
    long ticks = 0;
    for (const pid_t pid : processes) {
        const auto fields = statFields(pid);
        // utime and stime, fields 14 and 15 of the line.
        if (fields.size() > 12) {
            ticks += std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double pssMegabytes(const std::vector<pid_t>& tree) {
    long kilobytes = 0;
    for (const pid_t pid : tree) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Pss:")) {
                kilobytes += std::atol(line.c_str() + 4);
                break;
            }
        }
    }
    return kilobytes / 1024.0;
}

struct Sample {
    double residentMb = 0;
    double descriptors = 0;
    double threads = 0;
};

Sample sample(pid_t pid) {
    Sample taken;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            taken.residentMb = std::atol(line.c_str() + 6) / 1024.0;
        } else if (line.starts_with("Threads:")) {
            taken.threads = std::atol(line.c_str() + 8);
        }
    }
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++taken.descriptors;
    }
    return taken;
}

// The process's descriptors by what they are open on: "socket", "pipe",
// "anon_inode:[eventfd]", a device or a file's path.
std::map<std::string, int> descriptorKinds(pid_t pid) {
    std::map<std::string, int> kinds;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (const auto colon = target.find(":[");
            colon != std::string::npos && !target.starts_with("anon_inode")) {
            target.resize(colon);
        }
        ++kinds[unreadable ? "?" : target];
    }
    return kinds;
}

std::string kindsText(const std::map<std::string, int>& kinds) {
    std::string text;
    for (const auto& [kind, count] : kinds) {
        text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    return text;
}

Sample figureOf(std::vector<Sample> samples) {
    if (samples.empty()) {
        return {};
    }
    const auto middle = [&](auto field) {
        std::vector<double> values;
        for (const auto& s : samples) {
            values.push_back(s.*field);
        }
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    // Descriptors and threads are counts that a moment's work moves: they
    // are taken as they stand at the end.
    return {middle(&Sample::residentMb), samples.back().descriptors, samples.back().threads};
}

// Follows the log file as it grows and as the handler rotates it (empties
// it after archiving): bytes written, lines, the longest line, and the lines
// that tell of a crash. What is written between the last look and a rotation
// is missed, a fraction of a second's worth.
class LogFollower {
public:
    explicit LogFollower(fs::path file) : file_(std::move(file)) {}

    void poll() {
        std::error_code error;
        const auto size = fs::file_size(file_, error);
        if (error) {
            return;
        }
        if (size < offset_) {
            offset_ = 0;
            partial_.clear();
        }
        if (size == offset_) {
            return;
        }
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string fresh(size - offset_, '\0');
        in.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
        fresh.resize(static_cast<std::size_t>(in.gcount()));
        offset_ += fresh.size();
        bytes_ += fresh.size();
        partial_ += fresh;
        std::size_t start = 0;
        for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string_view line(partial_.data() + start, end - start);
            ++lines_;
            if (line.size() > longest_) {
                longest_ = line.size();
                longestStart_ = std::string(line.substr(0, 160));
            }
            if (line.find("webProcessTerminated(_:)") != std::string_view::npos) {
                ++webProcessEnds_;
            }
        }
        partial_.erase(0, start);
        // A line without its end yet still counts towards the longest.
        longest_ = std::max(longest_, partial_.size());
    }

    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t lines() const { return lines_; }
    std::size_t longest() const { return longest_; }
    const std::string& longestStart() const { return longestStart_; }
    int webProcessEnds() const { return webProcessEnds_; }

private:
    fs::path file_;
    std::uint64_t offset_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t lines_ = 0;
    std::size_t longest_ = 0;
    std::string longestStart_;
    std::string partial_;
    int webProcessEnds_ = 0;
};

class App {
public:
    App(const std::string& program, const std::vector<std::string>& arguments, bool keep)
        : keep_(keep) {
        char pattern[] = "/tmp/ruvo-soak.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fail("cannot make a home folder");
        }
        home_ = pattern;
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("HOME=") && !text.starts_with("XDG_DATA_HOME=") &&
                !text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("XDG_CACHE_HOME=")) {
                environment.push_back(text);
            }
        }
        environment.push_back("HOME=" + home_.string());
        environment.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
        environment.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
        environment.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
        std::vector<std::string> command{program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : command) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const auto early = (home_ / "output.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, early.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            fail("cannot start " + program + ": " + std::strerror(error));
        }
    }

    ~App() {
        if (running()) {
            const auto tree = processTree(pid_);
            kill(pid_, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (running() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (const pid_t member : tree) {
                kill(member, SIGKILL);
            }
            if (pid_ > 0) {
                waitpid(pid_, nullptr, 0);
            }
        }
        if (keep_) {
            std::printf("the application's home: %s\n", home_.c_str());
            return;
        }
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    pid_t pid() const { return pid_; }
    fs::path logFile() const {
        return home_ / ".local/share/Logs/RuvoTessro/RuvoPellar/ruvoPellar.log";
    }

    bool running() {
        if (ended_) {
            return false;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            endText_ = WIFSIGNALED(status) ? std::string("signal ") + strsignal(WTERMSIG(status))
                                           : "exit status " + std::to_string(WEXITSTATUS(status));
            return false;
        }
        return true;
    }
    const std::string& endText() const { return endText_; }

private:
    bool keep_;
    fs::path home_;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string endText_;
};

double percentChange(double from, double to) {
    return from == 0 ? 0 : (to - from) * 100.0 / from;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    Control control;
    enter(control, Phase::Answers);
    const std::string path = "join?reload=" + std::to_string(options.reloadSeconds);
    App app(options.app, {"-DC", "com", "-PellarToken", kToken, "-pathForPellar", path},
            options.keep);
    if (!control.waitForEvent("loaded", std::chrono::seconds(60))) {
        fail("the join page did not load within 60 s");
    }
    std::printf(
        "soak_bench: %.0f minutes, each behaviour of the stand-in for %.0f s (200, 503, drip, "
        "refused), the join page reloading itself every %d s\n",
        options.minutes, options.phaseSeconds, options.reloadSeconds);
    std::printf("%6s %9s %6s %7s %9s %9s %10s %9s %11s %9s\n", "minute", "RSS MB", "fds", "threads",
                "CPU s", "tree CPU", "tree PSS", "log KB", "requests", "B/request");

    LogFollower log(app.logFile());
    const Sample start = sample(app.pid());
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::milliseconds(static_cast<long>(options.minutes * 60000));
    auto nextPhase =
        begin + std::chrono::milliseconds(static_cast<long>(options.phaseSeconds * 1000));
    std::size_t phase = 0;
    std::size_t requestsThisMinute = 0;
    std::size_t requestsTotal = 0;
    std::uint64_t logBytesAtMinute = 0;
    double cpuAtMinute = cpuSeconds({app.pid()});
    double treeCpuAtMinute = cpuSeconds(processTree(app.pid()));
    std::vector<Sample> minuteSamples;
    std::optional<Sample> firstMinute;
    std::map<std::string, int> firstMinuteKinds;
    std::map<std::string, int> lastKinds;
    Sample lastMinute;
    int minute = 0;
    bool crashed = false;
    for (auto next = begin + std::chrono::seconds(1); Clock::now() < end;
         next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(next);
        log.poll();
        if (!app.running()) {
            crashed = true;
            break;
        }
        // A minute's figure is where it stands at the minute's end.
        minuteSamples.push_back(sample(app.pid()));
        if (minuteSamples.size() > 10) {
            minuteSamples.erase(minuteSamples.begin());
        }
        if (Clock::now() >= nextPhase) {
            phase = (phase + 1) % std::size(kPhases);
            requestsThisMinute += enter(control, kPhases[phase]);
            nextPhase += std::chrono::milliseconds(static_cast<long>(options.phaseSeconds * 1000));
        }
        if (Clock::now() - begin >= std::chrono::minutes(minute + 1)) {
            ++minute;
            const auto tree = processTree(app.pid());
            const double cpu = cpuSeconds({app.pid()});
            const double treeCpu = cpuSeconds(tree);
            const Sample median = figureOf(minuteSamples);
            const std::uint64_t bytes = log.bytes() - logBytesAtMinute;
            std::printf("%6d %9.1f %6.0f %7.0f %9.2f %9.2f %10.1f %9.1f %11zu %9.0f\n", minute,
                        median.residentMb, median.descriptors, median.threads, cpu - cpuAtMinute,
                        treeCpu - treeCpuAtMinute, pssMegabytes(tree), bytes / 1024.0,
                        requestsThisMinute,
                        requestsThisMinute ? static_cast<double>(bytes) / requestsThisMinute : 0.0);
            std::fflush(stdout);
            const auto kinds = descriptorKinds(app.pid());
            if (!firstMinute) {
                firstMinute = median;
                firstMinuteKinds = kinds;
            } else if (kinds != lastKinds) {
                std::printf("       descriptors now: %s\n", kindsText(kinds).c_str());
            }
            lastKinds = kinds;
            lastMinute = median;
            requestsTotal += requestsThisMinute;
            requestsThisMinute = 0;
            logBytesAtMinute = log.bytes();
            cpuAtMinute = cpu;
            treeCpuAtMinute = treeCpu;
            minuteSamples.clear();
        }
    }
    requestsTotal += requestsThisMinute + control.resetCountingRequests();
    control.setOutage(false);

    std::printf("\n%-24s %10s %10s %10s\n", "", "start", "minute 1", "end");
    if (firstMinute) {
        std::printf("%-24s %10.1f %10.1f %10.1f  (%+.1f %% since minute 1)\n", "resident MB",
                    start.residentMb, firstMinute->residentMb, lastMinute.residentMb,
                    percentChange(firstMinute->residentMb, lastMinute.residentMb));
        std::printf("%-24s %10.0f %10.0f %10.0f  (%+.1f %% since minute 1)\n", "descriptors",
                    start.descriptors, firstMinute->descriptors, lastMinute.descriptors,
                    percentChange(firstMinute->descriptors, lastMinute.descriptors));
        std::printf("%-24s %10.0f %10.0f %10.0f\n", "threads", start.threads, firstMinute->threads,
                    lastMinute.threads);
        std::printf("descriptors after minute 1: %s\n", kindsText(firstMinuteKinds).c_str());
        std::printf("descriptors at the end:     %s\n", kindsText(lastKinds).c_str());
    }
    std::printf(
        "log: %.1f KB in %llu lines for %zu requests (%.0f bytes a request); longest "
        "line %zu bytes: %s\n",
        log.bytes() / 1024.0, static_cast<unsigned long long>(log.lines()), requestsTotal,
        requestsTotal ? static_cast<double>(log.bytes()) / requestsTotal : 0.0, log.longest(),
        log.longestStart().c_str());
    std::printf("crashes: %s; web content process ended %d time(s)\n",
                crashed ? ("the application ended, " + app.endText()).c_str() : "none",
                log.webProcessEnds());

    bool met = !crashed && firstMinute && log.longest() <= kLongestLineGoal;
    if (firstMinute) {
        met = met &&
              percentChange(firstMinute->residentMb, lastMinute.residentMb) <= kGoalPercent &&
              percentChange(firstMinute->descriptors, lastMinute.descriptors) <= kGoalPercent;
    }
    std::printf(
        "goal (no crash, memory and descriptors within %.0f %% of minute 1, no line over "
        "%zu bytes): %s\n",
        kGoalPercent, kLongestLineGoal, met ? "met" : "NOT met");
    return met ? 0 : 1;
}
