#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"

// The built application as a customer runs it: a copy of the bundle
// installed for one user in a throwaway home, started with launch
// arguments on the world's display and session bus.
namespace AppWorld {

// Meant for a static initializer of the test binary, before the test
// framework has started: runs the binary again under
// tests/support/with-secret-service.sh unless a Secret Service of its own is
// already up, then has every failed test leave a screenshot of the display
// in the build tree's test-artifacts folder. Does nothing outside the world.
bool initialise();

// Makes the parts of the world that every run of the application shares,
// once per test binary: a private system-wide preferences folder (a tmpfs
// over /etc/xdg, so a system-level write never reaches the machine's), which
// every call empties. Throws when it cannot.
void prepare();

// <build>/Ruvo Tessro Pellar.app.
std::filesystem::path builtBundle();

// The build tree's folder for screenshots and logs of failed tests.
std::filesystem::path artifactsFolder();

}  // namespace AppWorld

// A throwaway home with the application installed at the user-level install
// location, and the XDG folders the application and the desktop read.
class AppHome {
public:
    AppHome();
    AppHome(const AppHome&) = delete;
    AppHome& operator=(const AppHome&) = delete;

    const std::filesystem::path& home() const { return folder_.path(); }
    // ~/Applications/Ruvo Tessro Pellar.app
    std::filesystem::path bundle() const;
    std::filesystem::path executable() const;
    std::filesystem::path dataHome() const;
    std::filesystem::path configHome() const;
    std::filesystem::path runtimeFolder() const;

    std::filesystem::path logFile() const;
    // The user-level preferences: $XDG_CONFIG_HOME/<bundle identifier>.plist.
    std::filesystem::path userPreferences() const;
    std::filesystem::path joinDetailsFile() const;
    std::filesystem::path proxySettingsFile() const;

    // Makes a desktop entry the default handler of "x-scheme-handler/<scheme>"
    // in this home's own XDG folders; each address handed to it is appended,
    // one a line, to the returned file.
    std::filesystem::path registerSchemeHandler(std::string_view scheme) const;

    // NAME=VALUE pairs a program started for this home runs with.
    std::vector<std::string> environment() const;

private:
    TempFolder folder_;
};

// The page the application's web view shows, as the web engine's remote
// inspector lists it.
struct ShownPage {
    std::string title;
    std::string address;
};

// One run of the installed application. Ended (SIGTERM, then SIGKILL) when
// the object goes.
class RunningApp {
public:
    // `extraEnvironment` holds NAME=VALUE pairs to set, or a NAME alone to
    // leave that variable out.
    // `runAs`, when given, is a command prefix that runs the program as
    // another user (setpriv, which keeps the process).
    RunningApp(const AppHome& home, const std::vector<std::string>& arguments,
               const std::vector<std::string>& extraEnvironment = {},
               const std::vector<std::string>& runAs = {});
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    pid_t pid() const { return pid_; }

    // The application's log file as it stands now.
    std::string log() const;
    std::vector<std::string> logLines() const;
    // Waits until the log holds `text` at least `count` times; false when
    // the time ran out or the application ended first.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout,
                    std::size_t count = 1) const;
    std::size_t countInLog(std::string_view text) const;

    // The page the web view shows now; absent while the engine lists none.
    std::optional<ShownPage> shownPage() const;
    // Waits until the address of the page shown contains `part`; the page
    // then shown, or absent when none did in time.
    std::optional<ShownPage> waitForPage(std::string_view part,
                                         std::chrono::milliseconds timeout) const;

    // The X window of the application's visible main window, absent when none
    // appeared in time.
    std::optional<std::string> window(std::chrono::milliseconds timeout);
    std::optional<std::string> windowName();
    // Gives the window the keyboard focus, which its web view takes; false
    // when there is no window.
    bool focus();
    // Clicks at (x, y) in the window, relative to its top left corner.
    void click(int x, int y);
    // Keyboard input through the X test extension into the focused window.
    void type(std::string_view text);
    // Key names as xdotool knows them, separated by blanks: "Tab Tab Return".
    void key(std::string_view keys);

    // The exit status, absent while it still runs after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    void terminate();
    bool running();

private:
    const AppHome& home_;
    pid_t pid_ = -1;
    int inspectorPort_ = 0;
    std::optional<int> status_;
    std::optional<std::string> window_;
};

// Runs an X client tool and returns its trimmed standard output; absent when
// it failed.
std::optional<std::string> runXTool(const std::vector<std::string>& argv);
