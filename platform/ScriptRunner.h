#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// How a script run ended.
struct ScriptOutcome {
    enum class Result {
        // Exit status 0.
        Succeeded,
        // The user dismissed the request for administrator rights.
        Cancelled,
        // The authorisation service answered that this user may not have
        // administrator rights.
        Refused,
        // Administrator rights could not be asked for at all: no
        // authorisation service, no agent to ask the user, no pkexec.
        AuthorisationUnavailable,
        // Any other end; `output` says why.
        Failed,
    };

    Result result = Result::Failed;
    // The script's standard output and standard error, merged; for a script
    // that could not be started, the reason.
    std::string output;
};

// Runs a bash script and waits for it, optionally with administrator rights.
class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;

    // Blocks the calling thread until the script has ended, including any
    // authorisation prompt.
    virtual ScriptOutcome runScript(const std::filesystem::path& script,
                                    const std::vector<std::string>& arguments,
                                    bool withAdministratorRights) = 0;

    // Whether a run with administrator rights asks the user for them (the
    // process does not have them already).
    virtual bool asksForAdministratorRights() const = 0;
};

// /bin/bash SCRIPT ARGUMENTS..., or through polkit's pkexec when
// administrator rights are asked and the process does not have them already.
class BashScriptRunner final : public ScriptRunner {
public:
    static constexpr const char* kBash = "/bin/bash";
    static constexpr const char* kPkexec = "/usr/bin/pkexec";
    // pkexec's exit status when the user dismissed the authorisation.
    static constexpr int kAuthorisationDismissed = 126;
    // pkexec's exit status when it could not get or ask for the
    // authorisation; its first line of output says which.
    static constexpr int kAuthorisationFailed = 127;

    // `hasAdministratorRights`: whether this process runs as root, when a
    // script asked to run with administrator rights runs directly.
    explicit BashScriptRunner(std::filesystem::path pkexec = kPkexec,
                              bool hasAdministratorRights = processHasAdministratorRights());

    static bool processHasAdministratorRights();

    ScriptOutcome runScript(const std::filesystem::path& script,
                            const std::vector<std::string>& arguments,
                            bool withAdministratorRights) override;
    bool asksForAdministratorRights() const override { return !hasAdministratorRights_; }

private:
    std::filesystem::path pkexec_;
    bool hasAdministratorRights_;
};

}  // namespace platform
