/*
 * Runs a program to its end through GSubprocess, and finds this process's live children by
 * scanning /proc. runProcess reports failures in the result's `error` and leaves the status at -1,
 * so a caller can tell them from an exit status. The two functions share no state. GLib objects
 * pass into holders as soon as they are returned, which lets every early return release them.
 */
#include "Process.h"

#include <gio/gio.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "GLibHolders.h"

namespace platform {

ProcessResult runProcess(const std::vector<std::string>& argv, OutputHandling output) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "no program given";
        return result;
    }
    // GSubprocess would look a bare name up through PATH.
    if (argv[0].empty() || argv[0].front() != '/') {
        result.error = "not an absolute program path: " + argv[0];
        return result;
    }
    // These pointers borrow the text of `argv`, and GLib finds the end of the list by the null
    // added last.
    std::vector<const gchar*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const auto& argument : argv)
        arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);

    // GSubprocess closes every descriptor but the standard three in the child
    // and never goes through a shell.
    int flags = G_SUBPROCESS_FLAGS_NONE;
    // Without the pipe flag GSubprocess lets the child inherit standard output, and there is
    // nothing to capture afterwards.
    if (output != OutputHandling::Inherit)
        flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
    if (output == OutputHandling::CaptureWithErrors)
        flags |= G_SUBPROCESS_FLAGS_STDERR_MERGE;

    GError* rawError = nullptr;
    GObjectHolder<GSubprocess> process(
        g_subprocess_newv(arguments.data(), static_cast<GSubprocessFlags>(flags), &rawError));
    GErrorHolder error(rawError);
    if (!process) {
        result.error = error ? error->message : "could not start " + argv[0];
        return result;
    }
    GBytes* rawOutput = nullptr;
    // The first error now belongs to the holder, and GLib expects an error location to be null
    // before a call.
    rawError = nullptr;
    // Reading and waiting happen together: a child that fills the pipe would block for ever if its
    // exit were awaited before its output was read.
    const bool finished =
        g_subprocess_communicate(process.get(), nullptr, nullptr, &rawOutput, nullptr, &rawError);
    GBytesHolder captured(rawOutput);
    error.reset(rawError);
    if (!finished) {
        result.error = error ? error->message : "lost contact with " + argv[0];
        // Even when the exchange failed, the call returns only once the child has ended.
        g_subprocess_wait(process.get(), nullptr, nullptr);
        return result;
    }
    if (captured) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(captured.get(), &size));
        if (data)
            result.standardOutput.assign(data, size);
    }
    // An exit status exists only after a normal exit; a child ended by a signal keeps -1 and gets
    // an error text instead.
    if (g_subprocess_get_if_exited(process.get())) {
        result.terminationStatus = g_subprocess_get_exit_status(process.get());
    } else if (g_subprocess_get_if_signaled(process.get())) {
        result.error = argv[0] + " ended by signal " +
                       std::to_string(g_subprocess_get_term_sig(process.get()));
    }
    return result;
}

std::vector<pid_t> runningChildProcesses() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename();
        pid_t pid = 0;
        // Only names that are numbers to their last character are processes: "1234" passes, "self"
        // stops at its first letter and is skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
            name.data() + name.size()) {
            continue;
        }
        // A process can end between the listing and the read.
        std::ifstream file(entry->path() / "stat");
        std::string stat;
        if (!std::getline(file, stat)) {
            continue;
        }
        // The command name in parentheses may hold anything; the state and
        // the parent's id follow its last closing one.
        const auto close = stat.rfind(") ");
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        // In "42 (a) b) S 7 1", `close` is the second parenthesis, so close + 2 is the state "S"
        // and close + 4 the start of the parent's id, 7.
        const char state = stat[close + 2];
        const std::string_view rest = std::string_view(stat).substr(close + 4);
        pid_t parent = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), parent);
        if (parent == self && state != 'Z' && state != 'X') {
            children.push_back(pid);
        }
    }
    return children;
}

}  // namespace platform
