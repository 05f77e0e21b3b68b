/*
 * Runs a copy of the built application for window tests and lets them watch and drive it. AppWorld
 * readies the test process: initialise() may replace it by a fresh start of itself, so it belongs
 * before any other work, and prepare() runs whenever an AppHome is made. AppHome lays out a home
 * folder with its own copy of the bundle, and RunningApp starts that copy with an environment
 * pointing there. From then on the log file, the web engine's inspector page and xdotool show what
 * the application does, and the destructor ends it and checks its log.
 */
#include "AppUnderTest.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Bundle.h"
#include "Files.h"
#include "LoopbackPort.h"
#include "Process.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAppName = "Ruvo Tessro Pellar";
constexpr const char* kSchemeHandlerName = "ruvo-test-scheme-handler.desktop";

// Only the presence of both variables counts, not their values. Outside such a world nothing is
// mounted or emptied and the process is not restarted.
bool inWorld() {
    return std::getenv("RUVO_STANDIN_CONTROL") != nullptr &&
           std::getenv("RUVO_WORLD_DIR") != nullptr;
}

// Cuts white space at the end only. For text that is all white space the search finds nothing and
// everything is erased.
std::string trimmed(std::string text) {
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Parameterised tests have slashes in their names, which would otherwise read as folders:
// "Sizes/Window.opens/0" becomes "Sizes_Window.opens_0".
std::string safeFileName(std::string name) {
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            c = '_';
        }
    }
    return name;
}

// The current test's name as a file name, "Suite.test".
std::string currentTestName() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return "outside-tests";
    }
    return safeFileName(std::string(info->test_suite_name()) + "." + info->name());
}

// Looks at the results recorded so far, so it also works while the test is still running; outside
// a test it is false.
bool currentTestFailed() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr && info->result()->Failed();
}

// A picture of the whole virtual screen when a test fails, so the window's
// state at the failure can be seen afterwards. The framework holds its own
// lock while it reports a result, so the test's name is kept from its start.
class ScreenshotOnFailure : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        name_ = safeFileName(std::string(info.test_suite_name()) + "." + info.name());
        taken_ = false;
    }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        // The first failure shows the window as the test saw it; later ones
        // add nothing.
        if (!result.failed() || taken_) {
            return;
        }
        // Set before the picture is taken, so a capture that fails is not tried again at the next
        // failure.
        taken_ = true;
        const fs::path file = AppWorld::artifactsFolder() / (name_ + ".png");
        if (runXTool({"/usr/bin/import", "-window", "root", file.string()})) {
            std::fprintf(stderr, "screenshot of the failure: %s\n", file.c_str());
        }
    }

    std::string name_;
    bool taken_ = false;
};

const fs::path kSystemPreferencesFolder = "/etc/xdg";

void mountPrivateSystemPreferences() {
    const fs::path& folder = kSystemPreferencesFolder;
    std::error_code error;
    fs::create_directories(folder, error);
    // The mount hides the machine's own folder, which prepare() relies on when it empties this
    // path. A failure throws, and std::call_once then leaves its flag unset, so the next prepare()
    // tries again.
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw std::runtime_error("cannot mount a private /etc/xdg: " +
                                 std::string(std::strerror(errno)));
    }
}

// The text of the first element of `html` with this class, unescaped.
std::optional<std::string> elementText(const std::string& html, std::string_view className) {
    // Matches only an element whose class is exactly this one and whose class attribute comes last
    // in the tag.
    const std::string opening = "class=\"" + std::string(className) + "\">";
    const auto start = html.find(opening);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const auto from = start + opening.size();
    const auto end = html.find("</", from);
    std::string text = html.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and replacing the ampersand
    // first would turn it into "<".
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : kEntities) {
        // The search goes on behind the inserted character, so a replacement is not read again:
        // "&amp;amp;" becomes "&amp;" and stays so.
        for (auto at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + character.size())) {
            text.replace(at, entity.size(), character);
        }
    }
    return text;
}

// The kernel ends each argument with a null byte, the last one too, so nothing is left in
// `current` after the loop and empty arguments are kept.
std::vector<std::string> ownCommandLine() {
    const std::string raw = readWholeFile("/proc/self/cmdline");
    std::vector<std::string> arguments;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return arguments;
}

}  // namespace

namespace AppWorld {

void prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!inWorld()) {
            return;
        }
        mountPrivateSystemPreferences();
        fs::create_directories(artifactsFolder());
    });
    // Every run starts without the system-level values an earlier one wrote.
    if (inWorld()) {
        // Reached only after the mount above succeeded, since a failed one leaves by its
        // exception; what is removed is therefore the private folder's content.
        for (const auto& entry : fs::directory_iterator(kSystemPreferencesFolder)) {
            fs::remove_all(entry.path());
        }
    }
}

// Inside a world with a session bus, the process replaces itself by the helper script, which gets
// this program and its arguments as its own. RUVO_TEST_SECRET_SERVICE in the environment is what
// stops the restarted process from doing so again.
bool initialise() {
    if (!inWorld()) {
        return true;
    }
    if (std::getenv("RUVO_TEST_SECRET_SERVICE") != nullptr ||
        std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        // The listener list takes ownership of the object.
        testing::UnitTest::GetInstance()->listeners().Append(new ScreenshotOnFailure);
        return true;
    }
    std::vector<std::string> command = {"/bin/bash",
                                        RUVO_SOURCE_DIR "/tests/support/with-secret-service.sh"};
    const auto own = ownCommandLine();
    // The link gives the program's absolute path, while the first argument may be relative or a
    // bare name; that one is left out below.
    command.push_back(fs::read_symlink("/proc/self/exe").string());
    command.insert(command.end(), own.begin() + (own.empty() ? 0 : 1), own.end());
    std::vector<char*> argv;
    for (auto& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(errno));
    // Reached only when execv failed, as it does not return otherwise. 127 is the status shells
    // use for a command they cannot start.
    std::_Exit(127);
}

fs::path builtBundle() {
    return fs::path(RUVO_BINARY_DIR) / (std::string(kAppName) + ".app");
}

fs::path artifactsFolder() {
    return fs::path(RUVO_BINARY_DIR) / "test-artifacts";
}

}  // namespace AppWorld

AppHome::AppHome() {
    AppWorld::prepare();
    for (const auto& folder : {dataHome(), configHome(), home() / ".cache"}) {
        fs::create_directories(folder);
    }
    fs::create_directories(runtimeFolder());
    // The XDG base directory rules want the runtime folder open to its owner alone.
    fs::permissions(runtimeFolder(), fs::perms::owner_all);
    fs::create_directories(bundle().parent_path());
    // Each home gets its own copy, so a test can change the bundle without touching the built one.
    // Links are copied as links rather than followed.
    fs::copy(AppWorld::builtBundle(), bundle(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

fs::path AppHome::bundle() const {
    return home() / "Applications" / (std::string(kAppName) + ".app");
}

// The name comes from the copied bundle itself. The fixed name stands in when the bundle states
// none; without a readable bundle the path names only the folder.
fs::path AppHome::executable() const {
    const auto installed = platform::Bundle::atPath(bundle());
    const std::string name =
        installed ? installed->executableName().value_or("ruvo-tessro-pellar") : "";
    return bundle() / "Contents/Linux" / name;
}

fs::path AppHome::dataHome() const {
    return home() / ".local/share";
}

fs::path AppHome::configHome() const {
    return home() / ".config";
}

fs::path AppHome::runtimeFolder() const {
    return home() / "run";
}

fs::path AppHome::logFile() const {
    return dataHome() / "Logs/RuvoTessro/RuvoPellar/ruvoPellar.log";
}

// The file is named after the bundle's identifier, so a test that changes the identifier in its
// copy gets another path here.
fs::path AppHome::userPreferences() const {
    const auto installed = platform::Bundle::atPath(bundle());
    const std::string identifier = installed ? installed->identifier().value_or("") : "";
    return configHome() / (identifier + ".plist");
}

fs::path AppHome::joinDetailsFile() const {
    return dataHome() / "Application Support/RuvoMeetingNative/ruvojoindetails.conf";
}

fs::path AppHome::proxySettingsFile() const {
    return dataHome() / "Logs/RuvoTessro/ConnectionSettings.plist";
}

// Makes a small script the desktop's handler for the scheme. Each address opened is appended as
// one line to the returned file, which this function does not create itself: for "foo" that is
// "opened-foo.txt" in the home.
fs::path AppHome::registerSchemeHandler(std::string_view scheme) const {
    const fs::path received = home() / ("opened-" + std::string(scheme) + ".txt");
    const fs::path script = home() / ("open-" + std::string(scheme) + ".sh");
    // The address is passed as an argument to a fixed format, so percent signs in it are written
    // as they are. The file's path stands in single quotes and must not contain one.
    writeWholeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + received.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    // The names of this file and of mimeapps.list do not depend on the scheme, so a second scheme
    // in the same home uses the same two files.
    writeWholeFile(dataHome() / "applications" / kSchemeHandlerName,
                   "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Deep link receiver\n"
                   "NoDisplay=true\n"
                   "Exec=" +
                       script.string() +
                       " %u\n"
                       "MimeType=x-scheme-handler/" +
                       std::string(scheme) + ";\n");
    writeWholeFile(configHome() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/" +
                                                       std::string(scheme) + "=" +
                                                       kSchemeHandlerName + "\n");
    return received;
}

std::vector<std::string> AppHome::environment() const {
    return {
        "HOME=" + home().string(),
        "XDG_DATA_HOME=" + dataHome().string(),
        "XDG_CONFIG_HOME=" + configHome().string(),
        "XDG_CACHE_HOME=" + (home() / ".cache").string(),
        "XDG_RUNTIME_DIR=" + runtimeFolder().string(),
    };
}

RunningApp::RunningApp(const AppHome& home, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment,
                       const std::vector<std::string>& runAs)
    : home_(home) {
    // Three layers make up the environment, each replacing equal names of the one before: the test
    // process's own variables, the settings gathered here, and the caller's `extraEnvironment`.
    std::vector<std::string> settings = home.environment();
    // The web engine lists the page it shows on a loopback port, so a test
    // can tell which page the window shows without looking at its pixels.
    inspectorPort_ = freeLoopbackPort();
    settings.push_back("WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(inspectorPort_));
    // The stand-in agent a run starts stays a while for later starts, which
    // it takes over the session bus; one left by an earlier run, whose home
    // is gone, would take this run's start. It leaves soon after its report.
    settings.push_back("RUVO_STANDIN_AGENT_LINGER_MS=1000");
    // A sanitizer build of the application reports, as it exits, what the
    // libraries below its window keep until the end; only its own leaks
    // should fail a run.
    if (std::getenv("LSAN_OPTIONS") == nullptr) {
        settings.push_back("LSAN_OPTIONS=suppressions=" RUVO_SOURCE_DIR
                           "/tests/support/window-leaks.supp");
    }
    const auto nameOf = [](const std::string& pair) { return pair.substr(0, pair.find('=')); };
    // The caller's own settings take the place of the home's.
    for (const std::string& extra : extraEnvironment) {
        std::erase_if(settings, [&](const std::string& s) { return nameOf(s) == nameOf(extra); });
        settings.push_back(extra);
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string pair = *entry;
        // An inherited variable is dropped when a setting has its name. With two entries of one
        // name, which one counts would depend on how the program looks them up.
        const bool replaced = std::any_of(settings.begin(), settings.end(),
                                          [&](const auto& s) { return nameOf(s) == nameOf(pair); });
        if (!replaced) {
            environment.push_back(pair);
        }
    }
    // A caller's entry without "=" removes a variable: "DISPLAY" alone has already displaced the
    // inherited "DISPLAY=:1" and is itself left out here.
    std::copy_if(settings.begin(), settings.end(), std::back_inserter(environment),
                 [](const std::string& pair) { return pair.find('=') != std::string::npos; });

    // With `runAs` the application becomes the argument of another command, given by its full path
    // since posix_spawn does not search PATH. `pid_` is then that command's process, so it has to
    // replace itself with the application for signals and the window search to reach it.
    std::vector<std::string> command = runAs;
    command.push_back(home.executable().string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string program = command.front();
    // `argv` and `envp` point into the strings of `command` and `environment`, which must not
    // change until the program is spawned.
    std::vector<char*> argv;
    for (auto& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& pair : environment) {
        envp.push_back(pair.data());
    }
    envp.push_back(nullptr);

    // What the program writes before its log file takes over its streams.
    const std::string early = (home.home() / "early-output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, early.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order added. Standard error has to be duplicated after standard
    // output was opened, or it would go to the test's own output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) {
        // Throwing here means the destructor does not run, so terminate() never sees a pid of -1,
        // which kill() takes as every process it may signal.
        throw std::runtime_error("cannot start " + program);
    }
}

// The process has to end first, because leaks are reported only as it exits.
RunningApp::~RunningApp() {
    terminate();
    // A sanitizer build writes its findings to the streams the log file took.
    const std::string text = log();
    for (const char* finding :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        const auto at = text.find(finding);
        if (at != std::string::npos) {
            // Quotes up to 200 characters before the finding and 3000 in all: a finding at 500 is
            // quoted from 300, one at 50 from the start.
            ADD_FAILURE() << "the application's run reported \"" << finding << "\":\n"
                          << text.substr(at > 200 ? at - 200 : 0, 3000);
        }
    }
    // Comes after the search for findings, so a run that failed only through them keeps its log
    // too. The pid in the name tells several runs of one test apart.
    if (currentTestFailed()) {
        std::error_code ignored;
        const fs::path copy =
            AppWorld::artifactsFolder() / (currentTestName() + "-" + std::to_string(pid_) + ".log");
        fs::copy_file(home_.logFile(), copy, fs::copy_options::overwrite_existing, ignored);
        if (!ignored) {
            std::fprintf(stderr, "log of the failed run: %s\n", copy.c_str());
        }
    }
}

std::string RunningApp::log() const {
    return readWholeFile(home_.logFile());
}

std::vector<std::string> RunningApp::logLines() const {
    std::vector<std::string> lines;
    std::istringstream stream(log());
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Counts matches that do not overlap, over the whole log, including what an earlier run in the
// same home left there.
std::size_t RunningApp::countInLog(std::string_view text) const {
    const std::string content = log();
    std::size_t count = 0;
    for (auto at = content.find(text); at != std::string::npos;
         at = content.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// `count` is a total for the whole log, not for the time since the call. To wait for one more line
// when countInLog() gives 2, pass 3.
bool RunningApp::waitForLog(std::string_view text, std::chrono::milliseconds timeout,
                            std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (countInLog(text) >= count) {
            return true;
        }
        // Waiting ends early once the process is gone. The cast is needed because waitForExit()
        // records the exit status.
        if (std::chrono::steady_clock::now() >= deadline ||
            const_cast<RunningApp*>(this)->waitForExit(0ms)) {
            // The log handler writes its last lines as the process ends.
            return countInLog(text) >= count;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Reads the first page the inspector lists. Nothing is returned while the port does not answer or
// no page is listed, so early in a run that only means "not yet".
std::optional<ShownPage> RunningApp::shownPage() const {
    httplib::Client client("127.0.0.1", inspectorPort_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    const auto result = client.Get("/");
    if (!result || result->status != 200) {
        return std::nullopt;
    }
    auto address = elementText(result->body, "targeturl");
    if (!address) {
        return std::nullopt;
    }
    return ShownPage{elementText(result->body, "targetname").value_or(""), std::move(*address)};
}

std::optional<ShownPage> RunningApp::waitForPage(std::string_view part,
                                                 std::chrono::milliseconds timeout) const {
    // The page is looked at once even with a zero timeout, and a slow request may carry the wait
    // past the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto page = shownPage();
        if (page && page->address.find(part) != std::string::npos) {
            return page;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(100ms);
    }
}

std::optional<std::string> RunningApp::window(std::chrono::milliseconds timeout) {
    // Once found, the window is remembered, and later calls return it without searching or regard
    // to `timeout`.
    if (window_) {
        return window_;
    }
    // With --sync xdotool waits until a window appears, so timeout(1) limits it. It gets whole
    // seconds, at least one because zero would mean no limit: 2500 ms gives 2, 500 ms gives 1.
    const auto seconds =
        std::to_string(std::max<long>(1, static_cast<long>(timeout.count() / 1000)));
    const auto found = runXTool({"/usr/bin/timeout", seconds, "/usr/bin/xdotool", "search",
                                 "--sync", "--onlyvisible", "--pid", std::to_string(pid_)});
    if (found && !found->empty()) {
        // xdotool prints one window per line; the first is taken.
        window_ = found->substr(0, found->find('\n'));
    }
    return window_;
}

std::optional<std::string> RunningApp::windowName() {
    if (!window(10s)) {
        return std::nullopt;
    }
    return runXTool({"/usr/bin/xdotool", "getwindowname", *window_});
}

bool RunningApp::focus() {
    if (!window(30s)) {
        ADD_FAILURE() << "the application showed no window";
        return false;
    }
    // Only the focus decides the result; a window that cannot be raised is no failure.
    runXTool({"/usr/bin/xdotool", "windowraise", *window_});
    if (!runXTool({"/usr/bin/xdotool", "windowfocus", "--sync", *window_})) {
        return false;
    }
    // The web view takes the focus from the window a moment later; a key
    // typed before that is lost.
    std::this_thread::sleep_for(500ms);
    return true;
}

// The coordinates count from the window's top left corner, not the screen's.
void RunningApp::click(int x, int y) {
    if (focus()) {
        runXTool({"/usr/bin/xdotool", "mousemove", "--window", *window_, "--sync",
                  std::to_string(x), std::to_string(y), "click", "1"});
    }
}

// The keys go to whatever has the focus, here as in key(), so focus() or click() has to come
// first.
void RunningApp::type(std::string_view text) {
    runXTool({"/usr/bin/xdotool", "type", "--delay", "30", std::string(text)});
}

// Key names are separated by white space and pressed one after another: "ctrl+a Delete" selects
// everything, then deletes it.
void RunningApp::key(std::string_view keys) {
    std::vector<std::string> command = {"/usr/bin/xdotool", "key", "--delay", "50"};
    std::istringstream names{std::string(keys)};
    for (std::string name; names >> name;) {
        command.push_back(name);
    }
    runXTool(command);
}

std::optional<int> RunningApp::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A child's status can be collected only once, so it is kept and later calls answer from it.
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A process ended by a signal gets 128 plus the signal's number, as in shells:
            // SIGTERM, 15, gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            // Nothing is returned when time is up or when waitpid() itself fails. A zero timeout
            // thus means a single look.
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    return status_;
}

bool RunningApp::running() {
    return !waitForExit(0ms);
}

void RunningApp::terminate() {
    // Once the status is collected the system may give the pid to another process, which a signal
    // would then hit.
    if (status_) {
        return;
    }
    kill(pid_, SIGTERM);
    // The application has 15 seconds to close in its own way, which also lets it write its last
    // log lines, before it is killed.
    if (!waitForExit(15s)) {
        kill(pid_, SIGKILL);
        waitForExit(5s);
    }
}

// A tool that succeeds without printing gives an empty string, not an absent one, so callers that
// need output test for both.
std::optional<std::string> runXTool(const std::vector<std::string>& argv) {
    const auto result = platform::runProcess(argv, platform::OutputHandling::Capture);
    if (result.terminationStatus != 0) {
        return std::nullopt;
    }
    return trimmed(result.standardOutput);
}
