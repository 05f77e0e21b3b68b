// Window benchmarks: the application against a minimal GTK + WebKit window
// and against Chromium in app mode, each loading the same join page from the
// stand-in service. Runs inside the test world (scripts/test-world.sh with the
// stand-in, a display and a session bus); bench/run-window-bench.sh sets that
// up.
//
//   window_bench start|memory|idle|roundtrip [options]
//
// start      time from spawning the program to the page's "loaded" event, as
//            the stand-in received it
// memory     PSS summed over the program and all its descendants, a few
//            seconds after "loaded" (start times are reported as well)
// idle       CPU time (user + system) of the whole tree in the minute after
//            "loaded", and in the minute after the caret stopped blinking
//            (GTK's blink time-out after the page's focus)
// roundtrip  the bridge round trip measured by the bench-roundtrip page in
//            the application, as percentiles of single trips
//
// The fair reference is the tuned minimal window: the same web engine with
// the application's settings and nothing else. The stand-in offers no update
// of the application unless --with-update asks for one, so a start measures
// the start and not a download.
//
// Subjects run interleaved, one of each per round, in an order that rotates
// from round to round, each with a fresh home (so a fresh web profile), and
// the figures are medians over the rounds.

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
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataCentres.h"
#include "HttpClient.h"
#include "Process.h"
#include "Services.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: window_bench start|memory|idle|roundtrip [--runs N] [--warmup N]\n"
    "         [--app EXE] [--minimal EXE] [--chromium EXE] [--org acme|initech]\n"
    "         [--settle SECONDS] [--idle SECONDS] [--caret-stop SECONDS]\n"
    "         [--with-update] [--subject KIND[:LABEL][,VAR=VALUE...]]...\n"
    "  KIND is app, minimal, tuned (the minimal window with the application's\n"
    "  web-engine tuning) or chromium; the default subjects are app, tuned and\n"
    "  chromium (idle: app and tuned; roundtrip: app only). VAR=VALUE pairs go\n"
    "  into the subject's environment; VAR= removes VAR from it.\n"
    "  --with-update lets the stand-in offer a newer version of the application\n"
    "  at every start. --caret-stop is when, after load, the caret stops\n"
    "  blinking (GTK's gtk-cursor-blink-timeout, 10 s by default).\n";

// One program to measure. The label keys the result maps and names the table row, so two subjects
// of the same kind keep separate figures only under different labels. An empty value in the
// environment list means that the variable is removed.
struct Subject {
    std::string kind;
    std::string label;
    std::vector<std::pair<std::string, std::string>> environment;
};

struct Options {
    std::string mode;
    int runs = 5;
    int warmup = 1;
    std::string app;
    std::string minimal;
    std::string chromium = "/usr/bin/chromium";
    std::string organisation = "acme";
    // Seconds between the "loaded" event and the PSS reading; used in memory mode alone.
    double settleSeconds = 3;
    // Length of each of the two idle spans, and the divisor that turns their CPU seconds into a
    // percentage.
    double idleSeconds = 60;
    // Seconds after load at which the second idle span begins.
    double caretStopSeconds = 10;
    bool withUpdate = false;
    std::vector<Subject> subjects;
};

// What the join address is built from; the token also goes to the application on its command line.
struct Organisation {
    std::string token;
    std::string host;
};

// Ends the process with status 1. organisation() relies on the [[noreturn]]: its last statement is
// a call to this, with no return after it.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "window_bench: " << message << "\n";
    std::exit(1);
}

// Splits at commas first, then the first piece at its colon and the others at their first equals
// sign. "app:fast,A=1,B=" gives kind app, label fast, A set to "1" and B with an empty value. A
// value may hold further equals signs but no comma. Empty text, an unknown kind, an empty label,
// or a pair with no name or no equals sign gives nullopt.
std::optional<Subject> parseSubject(const std::string& text) {
    std::vector<std::string> pieces;
    std::stringstream stream(text);
    for (std::string piece; std::getline(stream, piece, ',');) {
        pieces.push_back(piece);
    }
    if (pieces.empty()) {
        return std::nullopt;
    }
    Subject subject;
    const auto colon = pieces[0].find(':');
    subject.kind = pieces[0].substr(0, colon);
    // Without a colon, find returned npos, so the substr above took the whole piece and the kind
    // doubles as the label.
    subject.label = colon == std::string::npos ? subject.kind : pieces[0].substr(colon + 1);
    static const std::set<std::string> kinds{"app", "minimal", "tuned", "chromium"};
    if (!kinds.contains(subject.kind) || subject.label.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto equals = pieces[i].find('=');
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        subject.environment.emplace_back(pieces[i].substr(0, equals), pieces[i].substr(equals + 1));
    }
    return subject;
}

Options parseOptions(int argc, char** argv) {
    if (argc < 2) {
        fail(kUsage);
    }
    Options options;
    options.mode = argv[1];
    static const std::set<std::string> modes{"start", "memory", "idle", "roundtrip"};
    if (!modes.contains(options.mode)) {
        fail(kUsage);
    }
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--with-update") {
            options.withUpdate = true;
            continue;
        }
        // From here on a flag takes a value, so --with-update has to be handled before this check
        // or it would fail as the last argument.
        if (i + 1 >= argc) {
            fail(flag + " needs a value\n" + kUsage);
        }
        const std::string value = argv[++i];
        if (flag == "--runs") {
            // atoi gives 0 for text that is not a number, which the lower bound turns into one
            // run; median and the tables then have at least one counted round to work from.
            options.runs = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--warmup") {
            options.warmup = std::max(0, std::atoi(value.c_str()));
        } else if (flag == "--app") {
            options.app = value;
        } else if (flag == "--minimal") {
            options.minimal = value;
        } else if (flag == "--chromium") {
            options.chromium = value;
        } else if (flag == "--org") {
            options.organisation = value;
        } else if (flag == "--settle") {
            options.settleSeconds = std::atof(value.c_str());
        } else if (flag == "--idle") {
            options.idleSeconds = std::atof(value.c_str());
        } else if (flag == "--caret-stop") {
            options.caretStopSeconds = std::max(0.0, std::atof(value.c_str()));
        } else if (flag == "--subject") {
            auto subject = parseSubject(value);
            if (!subject) {
                fail("not a subject: " + value + "\n" + kUsage);
            }
            options.subjects.push_back(std::move(*subject));
        } else {
            fail("unknown option " + flag + "\n" + kUsage);
        }
    }
    // Defaults apply only if no --subject was given; a single one replaces the whole list. Their
    // labels equal their kinds, which lets printSeries pick tuned and chromium as references.
    if (options.subjects.empty()) {
        options.subjects.push_back({"app", "app", {}});
        if (options.mode != "roundtrip") {
            options.subjects.push_back({"tuned", "tuned", {}});
        }
        if (options.mode == "start" || options.mode == "memory") {
            options.subjects.push_back({"chromium", "chromium", {}});
        }
    }
    return options;
}

Organisation organisation(const std::string& name) {
    if (name == "acme") {
        return {"acme-7Q2f9Lx", "help.acme-support.test"};
    }
    if (name == "initech") {
        return {"initech-0Zr55Wq", DataCentres::webServerForCode("com")};
    }
    fail("unknown organisation " + name + " (acme or initech)");
}

// The stand-in's control port.
class Control {
public:
    // Takes the base address from the environment; the paths below are appended to it as they are,
    // each with its own leading slash.
    Control() {
        const char* address = std::getenv("RUVO_STANDIN_CONTROL");
        if (address == nullptr) {
            fail("not inside the test world (RUVO_STANDIN_CONTROL is unset)");
        }
        base_ = address;
    }

    void reset() { post("/_control/reset", json::object(), "reset"); }

    // Until the next reset, the update check finds this version current.
    void offerNoUpdate() {
        // The reply body is itself JSON dumped to a string, so it travels as a string inside the
        // outer JSON rather than as a nested object.
        post("/_control/script",
             {{"path", "/api/v1/customer_plugin/check_update"},
              {"body",
               json({{"representation", {{"update", false}, {"download_url", ""}}}}).dump()}},
             "take the no-update script");
    }

    // Returns an empty array for a bad status, unparsable text or JSON that is not an array, so
    // waitForEvent simply asks again until its deadline. The false argument makes parse return a
    // discarded value instead of throwing.
    json pageEvents() {
        platform::HttpRequest request;
        request.url = base_ + "/_control/page_events";
        const auto response = platform::applicationServices().http.send(request);
        if (response.status != 200) {
            return json::array();
        }
        auto events = json::parse(response.body, nullptr, false);
        return events.is_array() ? events : json::array();
    }

    std::optional<json> waitForEvent(const std::string& name, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            for (const auto& event : pageEvents()) {
                if (event.value("event", "") == name) {
                    return event;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

private:
    // Unlike pageEvents, this ends the benchmark on a status other than 200: without the reset or
    // the script, the runs that follow would not be measured under the stated conditions. The last
    // parameter completes the sentence of the error message.
    void post(const std::string& path, const json& body, const std::string& what) {
        platform::HttpRequest request;
        request.url = base_ + path;
        request.method = "POST";
        request.body = body.dump();
        request.headers = {{"Content-Type", "application/json"}};
        const auto response = platform::applicationServices().http.send(request);
        if (response.status != 200) {
            fail("the stand-in did not " + what + " (status " + std::to_string(response.status) +
                 ")");
        }
    }

    std::string base_;
};

// Reads the wall clock, not the steady Clock used for deadlines, because the result is subtracted
// from a time stamp made by another process, and steady clock values are not meant to be compared
// with calendar time.
std::int64_t epochMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads to the end of the stream without asking for a size first, since files in /proc report a
// size of zero. A file that cannot be opened, such as one of a process that has just ended, gives
// an empty string.
std::string readWhole(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Fields of /proc/PID/stat after the command name, which may hold blanks.
std::vector<std::string> statFields(pid_t pid) {
    const auto text = readWhole("/proc/" + std::to_string(pid) + "/stat");
    // Searches from the right because the name may itself contain a closing parenthesis. The +2
    // below steps over it and the blank, so "42 (a b) S 7 ..." gives "S" as field 0 and "7" as
    // field 1. A vanished process gives no fields, which the callers check through the size.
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

// The process and every process below it.
std::vector<pid_t> processTree(pid_t root) {
    // Maps a parent's id to its children, built from one pass over /proc. Numeric entries there
    // are processes; those that end between the listing and the read have no fields and are left
    // out.
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        const pid_t pid = std::atoi(name.c_str());
        const auto fields = statFields(pid);
        // After the name: state, then the parent's id.
        if (fields.size() > 1) {
            children.emplace(std::atoi(fields[1].c_str()), pid);
        }
    }
    // Breadth-first walk in which the vector is both queue and result. It grows inside the loop,
    // so it is walked by index: push_back may reallocate and would invalidate iterators. The root
    // stays first, even if it has already ended. A process whose parent has died is no longer
    // found, since the kernel gives it a new parent.
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [begin, end] = children.equal_range(tree[i]);
        for (auto it = begin; it != end; ++it) {
            tree.push_back(it->second);
        }
    }
    return tree;
}

std::string processName(pid_t pid) {
    auto name = readWhole("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// PSS charges each process only its share of a shared page, so the sum over the tree does not
// count shared libraries once per process. A process whose smaps_rollup cannot be read adds
// nothing.
double pssMegabytes(const std::vector<pid_t>& tree) {
    long kilobytes = 0;
    for (const pid_t pid : tree) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            // The colon matters: it keeps longer names such as "Pss_Anon:" from matching. atol
            // then skips the blanks after these four characters and stops at the unit, so "Pss:
            // 2048 kB" adds 2048, which the return turns into 2.
            if (line.starts_with("Pss:")) {
                kilobytes += std::atol(line.c_str() + 4);
                break;
            }
        }
    }
    return kilobytes / 1024.0;
}

// User and system time of the tree, with that of the children its members
// have already reaped, in seconds.
double cpuSeconds(const std::vector<pid_t>& tree) {
    long ticks = 0;
    for (const pid_t pid : tree) {
        const auto fields = statFields(pid);
        // utime, stime, cutime and cstime are fields 14 to 17 of the line,
        // 12 to 15 counted from the state.
        if (fields.size() > 14) {
            // Field 14 of the line has index 11 here, as the id and the name are cut off and
            // counting starts at 0. Including the time of reaped children keeps the total from
            // dropping when a helper ends and its parent in the tree collects it.
            for (int i = 11; i <= 14; ++i) {
                ticks += std::atol(fields[i].c_str());
            }
        }
    }
    // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks are 2.5 seconds.
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Owns one running subject: its child process and its home folder. Construction starts the
// program, and destruction stops it and deletes the folder. It cannot be copied, as two owners
// would both try to stop the process and remove the home.
class Run {
public:
    Run(const Options& options, const Subject& subject, const std::string& address,
        const std::vector<std::string>& appArguments)
        : subject_(subject) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/ruvo-window-bench.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fail("cannot make a home folder");
        }
        home_ = pattern;
        std::vector<std::string> arguments;
        // The application gets its own arguments and builds the address from them; the other kinds
        // are handed the finished address.
        if (subject.kind == "app") {
            arguments = {options.app};
            arguments.insert(arguments.end(), appArguments.begin(), appArguments.end());
        } else if (subject.kind == "minimal" || subject.kind == "tuned") {
            arguments = {options.minimal};
            if (subject.kind == "tuned") {
                arguments.push_back("--tuned");
            }
            arguments.push_back(address);
        } else {
            // Has to happen before spawn, so that the database is already there when the browser
            // starts.
            trustWorldCaInChromium();
            arguments = {options.chromium,
                         "--app=" + address,
                         "--user-data-dir=" + (home_ / "chromium").string(),
                         "--no-first-run",
                         "--no-default-browser-check",
                         "--no-sandbox",
                         "--password-store=basic"};
        }
        spawn(arguments);
    }

    ~Run() {
        // Stops the program before its home is removed, so that it does not go on writing there.
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        stop();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    pid_t pid() const { return pid_; }
    std::int64_t startedAtMs() const { return startedAtMs_; }

    // Does not block, and reaps the child when it has ended: WNOHANG makes waitpid return 0 while
    // it still runs. Setting pid_ to -1 afterwards records that there is nothing left to wait for,
    // so later calls return true without touching an id the system may have reused.
    bool exited() {
        if (pid_ <= 0) {
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    // At most the last 3000 bytes of what the program wrote to standard output and standard error,
    // for the message about a missing event.
    std::string outputTail() const {
        const auto text = readWhole(home_ / "output.log");
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }

private:
    // Chromium trusts the anchors of its own root store and of the user's
    // NSS database, not the system bundle that carries the world's CA, so
    // its fresh profile gets that CA the way a user would add it.
    void trustWorldCaInChromium() {
        const char* world = std::getenv("RUVO_WORLD_DIR");
        if (world == nullptr) {
            fail("RUVO_WORLD_DIR is unset; Chromium cannot trust the world's CA");
        }
        // NSS looks for the user's database below HOME, and spawn points HOME at this same folder,
        // so only this run's browser sees the added CA.
        const auto database = home_ / ".pki/nssdb";
        fs::create_directories(database);
        const auto store = "sql:" + database.string();
        const std::string ca = (fs::path(world) / "ca.pem").string();
        // Run in order: -N creates the empty database, then -A adds the certificate to it. The
        // trust flags "C,," mark it as a trusted CA for server certificates and for nothing else.
        const std::vector<std::vector<std::string>> commands{
            {"/usr/bin/certutil", "-N", "-d", store, "--empty-password"},
            {"/usr/bin/certutil", "-A", "-d", store, "-n", "Ruvo Test World CA", "-t", "C,,", "-i",
             ca}};
        for (const auto& command : commands) {
            const auto result =
                platform::runProcess(command, platform::OutputHandling::CaptureWithErrors);
            if (result.terminationStatus != 0) {
                fail("certutil failed: " + result.standardOutput + result.error);
            }
        }
    }

    void spawn(const std::vector<std::string>& arguments) {
        // A map rather than a plain list, so that setting a variable replaces the inherited one
        // instead of adding a second entry with the same name.
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            environment[text.substr(0, equals)] =
                equals == std::string::npos ? "" : text.substr(equals + 1);
        }
        // The XDG folders are set along with HOME because they take precedence over it: an
        // inherited XDG_CACHE_HOME would otherwise carry a warm cache from one run to the next.
        environment["HOME"] = home_.string();
        environment["XDG_DATA_HOME"] = (home_ / ".local/share").string();
        environment["XDG_CONFIG_HOME"] = (home_ / ".config").string();
        environment["XDG_CACHE_HOME"] = (home_ / ".cache").string();
        // Applied last, so a subject can override or remove inherited variables and also the four
        // set above.
        for (const auto& [name, value] : subject_.environment) {
            if (value.empty()) {
                environment.erase(name);
            } else {
                environment[name] = value;
            }
        }
        // Holds the strings that envp points into. It has to be complete before the first pointer
        // is taken, because a growing vector may move its strings, and it has to live until
        // posix_spawn returns.
        std::vector<std::string> environmentText;
        for (const auto& [name, value] : environment) {
            environmentText.push_back(name + "=" + value);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        // posix_spawn finds the end of both arrays by a null pointer.
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : environmentText) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);

        const auto logPath = (home_ / "output.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order they are added. Descriptor 1 has to be open on
        // the log before it is duplicated to 2, or errors would go to the benchmark's own output.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With group 0 the child leads a new process group of its own, so a signal sent to the
        // benchmark's group, such as Ctrl-C in a terminal, does not reach it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // Taken just before the spawn, so the start figure includes creating the process and
        // loading the program.
        startedAtMs_ = epochMilliseconds();
        // The path is used as given, with no search through PATH. Failure comes back as the return
        // value and not through errno, hence the strerror(error) below.
        const int error =
            posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            fail("cannot start " + arguments[0] + ": " + std::strerror(error));
        }
    }

    // A polite stop first, as a user's quit would be; whatever of the tree
    // is still there after it is killed.
    void stop() {
        if (exited()) {
            return;
        }
        // Recorded before the signal: once the program has ended, its helpers have a new parent
        // and could not be found from its id any more.
        const auto tree = processTree(pid_);
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // exited() reaps the child as soon as it ends, so a quick quit leaves this loop within
        // about 20 ms instead of waiting out the five seconds.
        while (!exited() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const pid_t member : tree) {
            kill(member, SIGKILL);
        }
        // Still positive only if the polite stop timed out. The child has just been sent SIGKILL,
        // which cannot be caught or ignored, so a blocking wait is in order and leaves no zombie.
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        // The web engine's helpers are reparented to the world's init when
        // the program dies; give them a moment to go.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    Subject subject_;
    fs::path home_;
    pid_t pid_ = -1;
    std::int64_t startedAtMs_ = 0;
};

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the two
// middle values: 1, 2, 10, 20 gives 6. Empty input gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Results of one subject for one figure over the counted rounds; a warm-up adds to neither field.
struct Series {
    std::vector<double> values;
    int failures = 0;
};

// Prints one row per subject, then the ratios. The map must hold an entry for each subject's
// label, even an empty one, since at() throws on a missing key.
void printSeries(const std::string& title, const std::string& unit,
                 const std::vector<Subject>& subjects, const std::map<std::string, Series>& series,
                 int precision) {
    std::printf("\n%s (%s): median [min .. max] over runs\n", title.c_str(), unit.c_str());
    for (const auto& subject : subjects) {
        const auto& s = series.at(subject.label);
        if (s.values.empty()) {
            std::printf("  %-22s no successful run (%d failed)\n", subject.label.c_str(),
                        s.failures);
            continue;
        }
        std::printf("  %-22s %.*f [%.*f .. %.*f]  n=%zu%s\n", subject.label.c_str(), precision,
                    median(s.values), precision,
                    *std::min_element(s.values.begin(), s.values.end()), precision,
                    *std::max_element(s.values.begin(), s.values.end()), s.values.size(),
                    s.failures ? (", " + std::to_string(s.failures) + " failed").c_str() : "");
    }
    std::vector<std::string> references;
    // References are found by label, not by kind: a subject given as "tuned:plain" gets its row
    // but is not used as a reference.
    for (const char* reference : {"minimal", "tuned", "chromium"}) {
        if (series.contains(reference) && !series.at(reference).values.empty()) {
            references.emplace_back(reference);
        }
    }
    for (const auto& reference : references) {
        // Ratios are of medians, subject over reference: 900 ms against 600 ms prints 1.50, so for
        // times and sizes a value above 1 means the subject needs more. A reference is also
        // compared with the other references, but not with itself.
        const double base = median(series.at(reference).values);
        for (const auto& subject : subjects) {
            const auto& s = series.at(subject.label);
            if (subject.label == reference || s.values.empty() || base == 0) {
                continue;
            }
            std::printf("  ratio %s / %s = %.2f\n", subject.label.c_str(), reference.c_str(),
                        median(s.values) / base);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parseOptions(argc, argv);
    // Checked before anything is spawned, so a missing path shows at once and not in the middle of
    // a series.
    for (const auto& subject : options.subjects) {
        if (subject.kind == "app" && options.app.empty()) {
            fail("--app is needed for the app subject");
        }
        if ((subject.kind == "minimal" || subject.kind == "tuned") && options.minimal.empty()) {
            fail("--minimal is needed for the minimal window");
        }
    }
    const auto org = organisation(options.organisation);
    // The join page as it loads for every subject alike: its test reports of
    // the bridge's replies stay off (see the page).
    const std::string path = options.mode == "roundtrip" ? "bench-roundtrip" : "join-quiet";
    const std::string address = "https://" + org.host + "/" + path + "?pellar_token=" + org.token;
    // Carries the same token and path as the address above, so the application ends up on the same
    // page as the other subjects. Change the two together.
    const std::vector<std::string> appArguments{
        "-DC", "com", "-PellarToken", org.token, "-pathForPellar", path};
    const std::string awaited = options.mode == "roundtrip" ? "roundtrip" : "loaded";
    std::printf("window_bench %s: %s, %d runs after %d warm-up round(s), %s\n",
                options.mode.c_str(), address.c_str(), options.runs, options.warmup,
                options.withUpdate ? "an update on offer" : "no update on offer");

    Control control;
    // The first index is the subject's label; trips has the figure's name in front of it.
    std::map<std::string, Series> startMs, pssMb, idleAfterLoad, idleAfterCaret;
    const std::vector<std::string> tripFigures{"p50_ms", "p90_ms", "p99_ms", "max_ms", "mean_ms"};
    std::map<std::string, std::map<std::string, Series>> trips;
    for (const auto& subject : options.subjects) {
        // Indexing alone creates an empty Series, which printSeries needs even for a subject whose
        // runs all fail.
        startMs[subject.label];
        pssMb[subject.label];
        idleAfterLoad[subject.label];
        idleAfterCaret[subject.label];
        for (const auto& figure : tripFigures) {
            trips[figure][subject.label];
        }
    }
    const auto eventTimeout = std::chrono::seconds(options.mode == "roundtrip" ? 120 : 30);
    const int rounds = options.warmup + options.runs;
    for (int round = 0; round < rounds; ++round) {
        const bool counted = round >= options.warmup;
        const auto count = options.subjects.size();
        for (std::size_t k = 0; k < count; ++k) {
            // With three subjects, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so a place in
            // the order, and what the previous program left in the caches, does not stick to one
            // subject.
            const auto& subject = options.subjects[(k + static_cast<std::size_t>(round)) % count];
            control.reset();
            if (!options.withUpdate) {
                control.offerNoUpdate();
            }
            Run run(options, subject, address, appArguments);
            const auto event = control.waitForEvent(awaited, eventTimeout);
            if (!event) {
                std::fprintf(stderr, "%s: no \"%s\" event within %llds; its output ends:\n%s\n",
                             subject.label.c_str(), awaited.c_str(),
                             static_cast<long long>(eventTimeout.count()),
                             run.outputTail().c_str());
                // A failed warm-up is reported but not counted. In both cases the continue
                // destroys the Run, which stops the program before the next one starts.
                if (counted) {
                    ++startMs[subject.label].failures;
                }
                continue;
            }
            // The default is written as a 64-bit zero because value() returns the type of its
            // default, and milliseconds since the epoch do not fit in 32 bits.
            const double start =
                static_cast<double>(event->value("time_ms", std::int64_t{0}) - run.startedAtMs());
            std::string line = "  round " + std::to_string(round + 1) +
                               (counted ? "" : " (warm-up)") + " " + subject.label + ": " +
                               awaited + " after " + std::to_string(static_cast<int>(start)) +
                               " ms";
            if (counted) {
                startMs[subject.label].values.push_back(start);
            }
            if (options.mode == "memory") {
                std::this_thread::sleep_for(std::chrono::duration<double>(options.settleSeconds));
                // One snapshot of the tree serves both the total and the list of processes. The
                // list reads each process again and cuts off the fraction, so its parts need not
                // add up exactly to the total.
                const auto tree = processTree(run.pid());
                const double pss = pssMegabytes(tree);
                line += ", PSS " + std::to_string(static_cast<int>(pss)) + " MB over " +
                        std::to_string(tree.size()) + " processes (";
                for (std::size_t i = 0; i < tree.size(); ++i) {
                    line += (i == 0 ? "" : ", ") + processName(tree[i]) + " " +
                            std::to_string(static_cast<int>(pssMegabytes({tree[i]})));
                }
                line += ")";
                if (counted) {
                    pssMb[subject.label].values.push_back(pss);
                }
            } else if (options.mode == "idle") {
                // Samples at load, at the caret's stop, and one idle span
                // after each: two spans that overlap by all but their ends.
                const auto loadedAt = Clock::now();
                // Sleeps until a point counted from the load, not for a span, so the time spent
                // scanning /proc does not push later samples back. The tree is scanned anew each
                // time, which takes in helpers started since the last sample.
                const auto sampleAt = [&](double seconds) {
                    std::this_thread::sleep_until(loadedAt +
                                                  std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(seconds)));
                    return cpuSeconds(processTree(run.pid()));
                };
                // Keyed by seconds after load. With the defaults the samples fall at 0, 10, 60 and
                // 70, and the spans are 0 to 60 and 10 to 70. The contains check keeps the first
                // reading when two times coincide, as 0 and the caret stop do with --caret-stop 0.
                std::map<double, double> samples;
                for (const double at : {0.0, options.caretStopSeconds, options.idleSeconds,
                                        options.caretStopSeconds + options.idleSeconds}) {
                    if (!samples.contains(at)) {
                        samples[at] = sampleAt(at);
                    }
                }
                // CPU seconds used over seconds passed: 0.6 s of CPU time in a span of 60 s is
                // 1.000% of one core. A tree busy on several cores can go above 100.
                const double afterLoad =
                    100.0 * (samples[options.idleSeconds] - samples[0.0]) / options.idleSeconds;
                const double afterCaret = 100.0 *
                                          (samples[options.caretStopSeconds + options.idleSeconds] -
                                           samples[options.caretStopSeconds]) /
                                          options.idleSeconds;
                char text[160];
                std::snprintf(text, sizeof text,
                              ", %.3f%% of a core in the %.0f s after load, %.3f%% in the %.0f s "
                              "after the caret stopped",
                              afterLoad, options.idleSeconds, afterCaret, options.idleSeconds);
                line += text;
                if (counted) {
                    idleAfterLoad[subject.label].values.push_back(afterLoad);
                    idleAfterCaret[subject.label].values.push_back(afterCaret);
                }
            } else if (options.mode == "roundtrip") {
                // The page has already worked out the percentiles; they are only copied here. A
                // figure missing from the body shows as -1, which no real duration can be.
                const auto& body = (*event)["body"];
                char text[240];
                std::snprintf(text, sizeof text,
                              ", %d single trips: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f "
                              "ms, mean %.3f ms (page timer step %.3f ms)",
                              body.value("count", 0), body.value("p50_ms", -1.0),
                              body.value("p90_ms", -1.0), body.value("p99_ms", -1.0),
                              body.value("max_ms", -1.0), body.value("mean_ms", -1.0),
                              body.value("timer_step_ms", -1.0));
                line += text;
                if (counted) {
                    for (const auto& figure : tripFigures) {
                        trips[figure][subject.label].values.push_back(body.value(figure, -1.0));
                    }
                }
            }
            std::printf("%s\n", line.c_str());
            // Standard output is fully buffered when it is not a terminal; flushing shows each
            // run's line as soon as it is done.
            std::fflush(stdout);
        }
    }

    if (options.mode == "roundtrip") {
        // One table per figure, each the median over runs of that run's percentile, not a
        // percentile over the pooled trips. Cutting three characters drops the "_ms" ending, so
        // "p50_ms" is titled "p50".
        for (const auto& figure : tripFigures) {
            printSeries("bridge round trip, " + figure.substr(0, figure.size() - 3) +
                            " of single trips per run",
                        "ms", options.subjects, trips[figure], 3);
        }
        return 0;
    }
    // Reached in start, memory and idle mode alike, as each of them records the time to "loaded"
    // on the way to its own figures.
    printSeries("start to \"loaded\"", "ms", options.subjects, startMs, 0);
    if (options.mode == "memory") {
        printSeries("PSS after load, whole process tree", "MB", options.subjects, pssMb, 0);
    } else if (options.mode == "idle") {
        printSeries("idle CPU in the " + std::to_string(static_cast<int>(options.idleSeconds)) +
                        " s after load",
                    "% of one core", options.subjects, idleAfterLoad, 3);
        printSeries("idle CPU in the " + std::to_string(static_cast<int>(options.idleSeconds)) +
                        " s after the caret stopped",
                    "% of one core", options.subjects, idleAfterCaret, 3);
    }
    return 0;
}
