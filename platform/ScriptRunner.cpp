#include "ScriptRunner.h"

#include <unistd.h>

#include <string_view>

#include "NoDestructor.h"
#include "Process.h"

namespace platform {

namespace {

bool hasLineStartingWith(std::string_view output, std::string_view start) {
    for (std::size_t at = 0; at < output.size();) {
        if (output.substr(at).starts_with(start)) {
            return true;
        }
        const auto end = output.find('\n', at);
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return false;
}

// pkexec ends with 127 both when it could not get an authorisation and when
// the script it ran did; only its own messages tell them apart.
ScriptOutcome::Result authorisationFailure(std::string_view output) {
    if (hasLineStartingWith(output, "Not authorized")) {
        return ScriptOutcome::Result::Refused;
    }
    for (const std::string_view unavailable :
         {"Error getting authority", "No authentication agent found",
          "Error creating textual authentication agent"}) {
        if (hasLineStartingWith(output, unavailable)) {
            return ScriptOutcome::Result::AuthorisationUnavailable;
        }
    }
    return ScriptOutcome::Result::Failed;
}

}  // namespace

BashScriptRunner::BashScriptRunner(std::filesystem::path pkexec, bool hasAdministratorRights)
    : pkexec_(std::move(pkexec)), hasAdministratorRights_(hasAdministratorRights) {}

bool BashScriptRunner::processHasAdministratorRights() {
    return ::geteuid() == 0;
}

ScriptOutcome BashScriptRunner::runScript(const std::filesystem::path& script,
                                          const std::vector<std::string>& arguments,
                                          bool withAdministratorRights) {
    // Root has the rights already; pkexec would still ask the
    // authorisation service, which may not be there.
    const bool throughPkexec = withAdministratorRights && !hasAdministratorRights_;
    std::vector<std::string> command;
    if (throughPkexec) {
        command.push_back(pkexec_.string());
    }
    command.push_back(kBash);
    command.push_back(script.string());
    command.insert(command.end(), arguments.begin(), arguments.end());

    // The wait is synchronous on purpose: nothing else in this process may
    // touch the files the script is removing while it runs.
    ProcessResult run = runProcess(command, OutputHandling::CaptureWithErrors);
    ScriptOutcome outcome;
    if (run.terminationStatus == 0) {
        outcome.result = ScriptOutcome::Result::Succeeded;
    } else if (throughPkexec && run.terminationStatus == kAuthorisationDismissed) {
        outcome.result = ScriptOutcome::Result::Cancelled;
    } else if (throughPkexec && run.terminationStatus == kAuthorisationFailed) {
        outcome.result = authorisationFailure(run.standardOutput);
    } else if (throughPkexec && run.terminationStatus < 0) {
        // pkexec itself is missing or could not be started.
        outcome.result = ScriptOutcome::Result::AuthorisationUnavailable;
    }
    outcome.output = std::move(run.standardOutput);
    if (outcome.result != ScriptOutcome::Result::Succeeded && !run.error.empty()) {
        if (!outcome.output.empty() && outcome.output.back() != '\n') {
            outcome.output += '\n';
        }
        outcome.output += run.error;
    }
    return outcome;
}

}  // namespace platform
