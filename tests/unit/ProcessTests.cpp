/*
 * Runs real programs through runProcess and checks the three parts of its result: termination
 * status, captured output and error text. A normal exit gives its status and no error. A program
 * that can't start or dies by a signal gives -1 with an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Process.h"

namespace {

using platform::OutputHandling;
using platform::runProcess;

// Writes to both streams and exits with 3, so one script shows which streams are captured and that
// a nonzero exit is no error.
const std::vector<std::string> kChattyScript = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};

struct Case {
    const char* name;
    std::vector<std::string> argv;
    OutputHandling output;
    int status;
    std::string captured;
    bool failsToStart;
};

TEST(Process, runsCapturesAndReportsTheExitStatus) {
    const Case cases[] = {
        {"output only", kChattyScript, OutputHandling::Capture, 3, "out\n", false},
        {"errors merged", kChattyScript, OutputHandling::CaptureWithErrors, 3, "out\nerr\n", false},
        {"nothing captured", {"/bin/true"}, OutputHandling::Inherit, 0, "", false},
        {"missing program", {"/nonexistent/program"}, OutputHandling::Capture, -1, "", true},
        {"bare name is not looked up",
         {"sh", "-c", "exit 0"},
         OutputHandling::Capture,
         -1,
         "",
         true},
        {"empty name", {""}, OutputHandling::Capture, -1, "", true},
        {"no program", {}, OutputHandling::Capture, -1, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runProcess(c.argv, c.output);
        EXPECT_EQ(result.terminationStatus, c.status);
        EXPECT_EQ(result.standardOutput, c.captured);
        // The error text alone separates a failed start from a program that ran.
        EXPECT_EQ(!result.error.empty(), c.failsToStart) << result.error;
    }
}

TEST(Process, aProgramEndedBySignalHasNoStatus) {
    // The shell kills itself, since $$ is its own process id.
    const auto result = runProcess({"/bin/sh", "-c", "kill -KILL $$"}, OutputHandling::Capture);
    EXPECT_EQ(result.terminationStatus, -1);
    EXPECT_NE(result.error.find("signal 9"), std::string::npos) << result.error;
}

}  // namespace
