/*
 * Builds a private world for pkexec: the constructor lays an overlay over /run and clears its bus
 * folder, and start() adds a rule file, a system bus and the policy daemon, in that order. The
 * rule is in place before the daemon starts, and the bus socket exists before the daemon needs it.
 * The factories put the object in a unique_ptr first, so a throw from start() still runs the
 * destructor. That undoes the steps in reverse, and the /run overlay goes last, as a member.
 */
#include "PolicyDaemon.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Files.h"
#include "Process.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kBusFolder = "/run/dbus";
const fs::path kBusSocket = "/run/dbus/system_bus_socket";
const fs::path kRulesFolder = "/etc/polkit-1/rules.d";
constexpr const char* kPolicyDaemon = "/usr/lib/polkit-1/polkitd";

// Runs command[0] as a path, with this process's environment. The caller owns the pid and must
// pass it to end(), or the child is never reaped.
pid_t spawn(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + command[0]);
    }
    return pid;
}

void end(pid_t pid) {
    // Guards the initial -1 of a process that was not started: kill(-1) would signal every process
    // this one has permission to signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

bool hasOwner(const std::string& name) {
    const auto call = platform::runProcess(
        {"/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
        platform::OutputHandling::Capture);
    // gdbus prints the reply as "(true,)" or "(false,)"; a failed call, as when the bus does not
    // answer yet, counts as no owner.
    return call.terminationStatus == 0 && call.standardOutput.find("true") != std::string::npos;
}

template <class Condition>
bool waitUntil(Condition condition) {
    // 300 tries 50 ms apart give about 15 seconds, plus the time the condition itself takes.
    for (int i = 0; i < 300; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

}  // namespace

PolicyDaemon::PolicyDaemon() : run_("/run") {
    // Whatever the machine's own bus left there is not this world's.
    std::error_code ignored;
    fs::remove_all(kBusFolder, ignored);
    fs::create_directories(kBusFolder);
}

std::unique_ptr<PolicyDaemon> PolicyDaemon::none() {
    return std::unique_ptr<PolicyDaemon>(new PolicyDaemon);
}

std::unique_ptr<PolicyDaemon> PolicyDaemon::answering(const std::string& user, bool allowed) {
    std::unique_ptr<PolicyDaemon> daemon(new PolicyDaemon);
    daemon->start(user, allowed);
    return daemon;
}

void PolicyDaemon::start(const std::string& user, bool allowed) {
    fs::create_directories(kRulesFolder);
    if (mount("tmpfs", kRulesFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw std::runtime_error("cannot mount private policy rules: " +
                                 std::string(std::strerror(errno)));
    }
    // Recorded right after the mount, so the destructor unmounts the rules even when a later step
    // throws.
    rules_ = kRulesFolder;
    const fs::path rule = kRulesFolder / "50-ruvo-test.rules";
    writeWholeFile(rule,
                   "polkit.addRule(function(action, subject) {\n"
                   "    if (action.id == \"org.freedesktop.policykit.exec\" &&\n"
                   "        subject.user == \"" +
                       user + "\") {\n        return polkit.Result." + (allowed ? "YES" : "NO") +
                       ";\n    }\n});\n");
    // Readable by all, so the daemon can load the rule when it runs as a user other than root.
    fs::permissions(rule, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);

    bus_ = spawn({"/usr/bin/dbus-daemon",
                  "--config-file=" RUVO_SOURCE_DIR "/tests/support/private-system-bus.conf",
                  "--nofork", "--nopidfile"});
    if (!waitUntil([] { return fs::exists(kBusSocket); })) {
        throw std::runtime_error("the private system bus did not start");
    }
    daemon_ = spawn({kPolicyDaemon, "--no-debug"});
    if (!waitUntil([] { return hasOwner("org.freedesktop.PolicyKit1"); })) {
        throw std::runtime_error("the policy daemon did not come up on the private system bus");
    }
}

PolicyDaemon::~PolicyDaemon() {
    end(daemon_);
    end(bus_);
    if (rules_) {
        // A detached unmount takes the folder out of view at once, even while something still
        // holds a file in it open.
        umount2(rules_->c_str(), MNT_DETACH);
    }
}
