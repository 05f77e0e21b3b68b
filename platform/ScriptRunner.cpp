#include "ScriptRunner.h"

#include "NoDestructor.h"
#include "Process.h"
#include "StandardInstance.h"

namespace platform {

namespace {

StandardInstance<ScriptRunner>& standardRunner() {
    static NoDestructor<StandardInstance<ScriptRunner>> slot(
        [] { return std::make_unique<BashScriptRunner>(); });
    return slot.get();
}

}  // namespace

ScriptRunner& ScriptRunner::standard() {
    return standardRunner().get();
}

void ScriptRunner::installStandard(std::unique_ptr<ScriptRunner> runner) {
    standardRunner().install(std::move(runner));
}

BashScriptRunner::BashScriptRunner(std::filesystem::path pkexec) : pkexec_(std::move(pkexec)) {}

ScriptOutcome BashScriptRunner::runScript(const std::filesystem::path& script,
                                          const std::vector<std::string>& arguments,
                                          bool withAdministratorRights) {
    std::vector<std::string> command;
    if (withAdministratorRights) {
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
    } else if (withAdministratorRights && run.terminationStatus == kAuthorisationDismissed) {
        outcome.result = ScriptOutcome::Result::Cancelled;
    }
    outcome.output = std::move(run.standardOutput);
    if (outcome.result == ScriptOutcome::Result::Failed && !run.error.empty()) {
        if (!outcome.output.empty() && outcome.output.back() != '\n') {
            outcome.output += '\n';
        }
        outcome.output += run.error;
    }
    return outcome;
}

}  // namespace platform
