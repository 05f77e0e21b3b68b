/*
 * Runs small bash scripts through BashScriptRunner and checks how exit status and output become an
 * outcome. The runner is built with the path of pkexec and whether the process already has
 * administrator rights; the last argument of runScript says whether the script needs them. Only
 * when they are needed and not yet held does pkexec come in, and here a script written by the test
 * plays its part. No test therefore asks for real authorisation.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Files.h"
#include "ScriptRunner.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::BashScriptRunner;
using Result = platform::ScriptOutcome::Result;

fs::path writeScript(const fs::path& path, const std::string& body, bool executable = false) {
    writeWholeFile(path, "#!/bin/bash\n" + body);
    if (executable) {
        fs::permissions(path, fs::perms::owner_all);
    }
    return path;
}

class ScriptRunnerTest : public testing::Test {
protected:
    TempFolder temp;
};

// Standard error joins standard output in the order the script wrote them;
// the exit status alone says whether the run succeeded.
TEST_F(ScriptRunnerTest, runsTheScriptWithBashAndMergesItsStreams) {
    const std::string body =
        "echo \"out 1 $1\"\n"
        "echo 'err 1' >&2\n"
        "echo 'out 2'\n"
        "exit \"$2\"\n";
    const auto script = writeScript(temp / "plain script.sh", body);
    // This pkexec path does not exist, which does no harm as long as no run asks for administrator
    // rights.
    BashScriptRunner runner(temp / "no-pkexec", false);
    struct Case {
        const char* status;
        Result result;
    };
    // The script exits with its second argument, so each row picks its own status. Status 126
    // matters because it means a cancelled request when it comes from pkexec; without pkexec it is
    // an ordinary failure.
    for (const Case c :
         {Case{"0", Result::Succeeded}, Case{"3", Result::Failed}, Case{"126", Result::Failed}}) {
        SCOPED_TRACE(c.status);
        const auto outcome = runner.runScript(script, {"--skip-kill", c.status}, false);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.output, "out 1 --skip-kill\nerr 1\nout 2\n");
    }
}

// pkexec's own ends, told apart from the script's, which pkexec passes on.
TEST_F(ScriptRunnerTest, pkexecsOwnFailuresSayWhyNoRightsWereGiven) {
    struct Case {
        const char* name;
        std::string pkexec;
        Result result;
    };
    // The status alone does not settle the result. Three kinds of ending share 127: "Not
    // authorized" means refused, an error about the authority or the agent means authorisation is
    // unavailable, and any other output belongs to the script.
    const std::vector<Case> cases = {
        {"dismissed", "echo 'Not authorized'\nexit 126\n", Result::Cancelled},
        {"refused", "echo $'Not authorized\\n\\nThis incident has been reported.' >&2\nexit 127\n",
         Result::Refused},
        {"no policy daemon",
         "echo 'Error getting authority: Error initializing authority: Could not connect: No such "
         "file or directory' >&2\nexit 127\n",
         Result::AuthorisationUnavailable},
        {"no agent", "echo 'Error creating textual authentication agent: no tty' >&2\nexit 127\n",
         Result::AuthorisationUnavailable},
        {"the script's own 127", "exec \"$@\"\n", Result::Failed},
    };
    // Only the last row gets as far as running this script, since its pkexec executes the words it
    // was given. The script then exits with 127 itself, as bash does for an unknown command.
    const auto script =
        writeScript(temp / "script.sh", "echo 'ruvo: command not found' >&2\nexit 127\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each row, and the runner is built anew with it.
        const auto pkexec = writeScript(temp / "pkexec", c.pkexec, true);
        const auto outcome = BashScriptRunner(pkexec, false).runScript(script, {}, true);
        EXPECT_EQ(outcome.result, c.result) << outcome.output;
    }
}

// pkexec is handed bash, the script and its arguments as separate words,
// whatever the script's path holds; no shell re-splits them.
TEST_F(ScriptRunnerTest, administratorRightsRunTheScriptThroughPkexecWithItsArgumentsIntact) {
    const auto record = temp / "pkexec-arguments";
    const auto pkexec = writeScript(
        temp / "pkexec", "printf '%s\\n' \"$@\" > '" + record.string() + "'\nexec \"$@\"\n", true);
    // The name holds quotes, a space, a dollar sign and a semicolon, so a shell that parsed the
    // path again would break it up or expand it.
    const auto script =
        writeScript(temp / "a \"quoted\" 'dir' $HOME;x.sh", "echo \"ran as root: $1\"\nexit 4\n");

    const auto outcome = BashScriptRunner(pkexec, false).runScript(script, {"--skip-kill"}, true);

    EXPECT_EQ(readWholeFile(record), "/bin/bash\n" + script.string() + "\n--skip-kill\n");
    EXPECT_EQ(outcome.result, Result::Failed);
    EXPECT_EQ(outcome.output, "ran as root: --skip-kill\n");
}

// Root asking pkexec would only depend on an authorisation service for
// nothing.
TEST_F(ScriptRunnerTest, aProcessWithAdministratorRightsRunsTheScriptDirectly) {
    const auto script = writeScript(temp / "script.sh", "echo direct\n");
    // The pkexec path leads nowhere, so the run could not succeed if pkexec were used.
    const auto outcome =
        BashScriptRunner(temp / "missing-pkexec", true).runScript(script, {}, true);
    EXPECT_EQ(outcome.result, Result::Succeeded);
    EXPECT_EQ(outcome.output, "direct\n");
}

TEST_F(ScriptRunnerTest, aMissingPkexecCannotAskForRightsAndSaysWhy) {
    const auto script = writeScript(temp / "script.sh", "exit 0\n");
    const auto outcome =
        BashScriptRunner(temp / "missing-pkexec", false).runScript(script, {"--skip-kill"}, true);
    // The script would have exited with 0, so this result also shows that it is not run without
    // the rights it asked for.
    EXPECT_EQ(outcome.result, Result::AuthorisationUnavailable);
    EXPECT_NE(outcome.output.find("No such file or directory"), std::string::npos)
        << outcome.output;
}

}  // namespace
