/*
 * Starts the at-spi bus launcher as a child process and polls over the session bus until it
 * answers. Widgets are then read and pressed by running a Python helper, whose exit status and
 * JSON output carry the result. The constructor does the waiting, so ready() tells at once whether
 * the bus came up, and the destructor ends the launcher and reaps it.
 */
#include "AccessibilityBus.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "Process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

bool busAnswers() {
    return platform::runProcess(
               {"/usr/bin/gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
               platform::OutputHandling::CaptureWithErrors)
               .terminationStatus == 0;
}

}  // namespace

AccessibilityBus::AccessibilityBus() {
    char* argv[] = {const_cast<char*>(kLauncher), const_cast<char*>("--launch-immediately"),
                    nullptr};
    // The pid is unspecified after a failed spawn, so it is reset to -1, which the destructor's
    // test skips.
    if (posix_spawn(&launcher_, kLauncher, nullptr, nullptr, argv, environ) != 0) {
        launcher_ = -1;
        return;
    }
    // Sleeps at most 100 times 100 ms, ten seconds in all, besides the time the calls themselves
    // take.
    for (int attempt = 0; attempt < 100 && !ready_; ++attempt) {
        ready_ = busAnswers();
        if (!ready_) {
            std::this_thread::sleep_for(100ms);
        }
    }
}

AccessibilityBus::~AccessibilityBus() {
    if (launcher_ > 0) {
        kill(launcher_, SIGTERM);
        waitpid(launcher_, nullptr, 0);
    }
}

std::optional<std::vector<AccessibilityBus::Node>> AccessibilityBus::tree(
    const std::string& application) const {
    const auto result = platform::runProcess(
        {"/usr/bin/python3", RUVO_SOURCE_DIR "/tests/support/accessible-tree.py", application},
        platform::OutputHandling::Capture);
    if (result.terminationStatus != 0) {
        return std::nullopt;
    }
    // With exceptions off, malformed output parses to a discarded value, which is no array, so the
    // next test covers it too.
    const auto parsed = nlohmann::json::parse(result.standardOutput, nullptr, false);
    if (!parsed.is_array()) {
        return std::nullopt;
    }
    std::vector<Node> nodes;
    for (const auto& entry : parsed) {
        nodes.push_back({entry.value("depth", 0), entry.value("window", 0), entry.value("role", ""),
                         entry.value("name", ""), entry.value("description", ""),
                         entry.value("focused", false)});
    }
    return nodes;
}

bool AccessibilityBus::press(const std::string& application, const std::string& name) const {
    return platform::runProcess(
               {"/usr/bin/python3", RUVO_SOURCE_DIR "/tests/support/accessible-tree.py",
                application, "--press", name},
               platform::OutputHandling::Capture)
               .terminationStatus == 0;
}
