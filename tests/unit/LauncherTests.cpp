// Starting a bundle's program detached, with real processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Files.h"
#include "Launcher.h"
#include "PropertyList.h"
#include "StatusText.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A descriptor of the test process that is not close-on-exec; the program
// reports whether it has one under the same number.
constexpr int kLeakProbeDescriptor = 57;

// The program writes what it received and where it runs to `report` beside
// the bundle, in one rename so the test never reads half a report.
constexpr const char* kProbeScript = R"(#!/bin/sh
report="$(dirname "$0")/../../../report"
stat=$(cat /proc/$$/stat)
if [ -e /proc/$$/fd/57 ]; then leaked=yes; else leaked=no; fi
stdin=$(readlink /proc/$$/fd/0)
{
    echo "pid=$$"
    echo "stat=$stat"
    echo "leaked=$leaked"
    echo "stdin=$stdin"
    for argument in "$@"; do printf 'arg=%s\n' "$argument"; done
} > "$report.part"
mv "$report.part" "$report"
)";

// The program file is called probe whatever `executable` says, so a caller can let Info.plist name
// something else. The script climbs three levels from Probe.app/Contents/Linux, which puts its
// report at `folder`/report.
fs::path makeBundle(const fs::path& folder, const std::string& executable,
                    const std::string& script = kProbeScript) {
    const fs::path bundle = folder / "Probe.app";
    platform::PlistDict info;
    info.set("CFBundleIdentifier", "com.example.probe");
    info.set("CFBundleExecutable", executable);
    info.set("CFBundleShortVersionString", "1.0");
    writeWholeFile(bundle / "Contents" / "Info.plist",
                   platform::serializePropertyListXml(platform::PlistValue(info)));
    const fs::path program = bundle / "Contents" / "Linux" / "probe";
    writeWholeFile(program, script);
    ::chmod(program.c_str(), 0755);
    return bundle;
}

// Polls for about five seconds at most, 500 waits of 10 ms. After a timeout it reads the path all
// the same, so the caller has to check for an empty report.
std::string waitForReport(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return readWholeFile(path);
}

// Takes the first "key=" found anywhere in the report, which works because the script prints the
// free-form arguments last. For "pid=123\n" the value has 7 - 0 - 3 - 1 = 3 characters; a missing
// key gives an empty string.
std::string field(const std::string& report, const std::string& key) {
    const auto start = report.find(key + "=");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = report.find('\n', start);
    return report.substr(start + key.size() + 1, end - start - key.size() - 1);
}

TEST(Launcher, startsTheProgramDetachedWithExactlyItsArguments) {
    TempFolder temp;
    const fs::path bundle = makeBundle(temp.path(), "probe");
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    // dup2 leaves close-on-exec off on the new number, so the descriptor would reach the program
    // unless the launch closes it.
    ASSERT_EQ(::dup2(leak, kLeakProbeDescriptor), kLeakProbeDescriptor);
    ::close(leak);

    // The quotes, the empty argument and the double blank would not survive being joined into a
    // command line and split again.
    const auto result = platform::launchApplication(
        bundle, {"-timestamps", R"({"M1":"Join Launched time : 00:00:00"})", "", "two  blanks"});
    ::close(kLeakProbeDescriptor);
    ASSERT_TRUE(result) << failureText(result);

    // Nothing is left for this process to reap: the program is not its child.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    const std::string report = waitForReport(temp / "report");
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("arg=-timestamps\narg={\"M1\":\"Join Launched time : 00:00:00\"}\n"
                          "arg=\narg=two  blanks\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(field(report, "leaked"), "no") << report;
    EXPECT_EQ(field(report, "stdin"), "/dev/null") << report;

    // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...
    const std::string stat = field(report, "stat");
    // The name in parentheses may itself hold blanks or parentheses, so the cut is at the last
    // one: "42 (probe) S 1 42 42" becomes "S 1 42 42".
    const std::string afterName = stat.substr(stat.rfind(')') + 2);
    int ppid = 0, pgrp = 0, session = 0;
    // The state letter is skipped by %*c and not counted, which leaves three conversions.
    ASSERT_EQ(std::sscanf(afterName.c_str(), "%*c %d %d %d", &ppid, &pgrp, &session), 3) << stat;
    // A session's id is the pid of its leader, so equal numbers mean that the program leads a
    // session of its own.
    EXPECT_EQ(std::to_string(session), field(report, "pid")) << "not a session leader: " << stat;
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(ppid, ::getpid());
}

TEST(Launcher, reportsWhatCouldNotStart) {
    TempFolder temp;
    EXPECT_FALSE(platform::launchApplication(temp / "Missing.app", {}));

    // A runnable probe lies in the bundle, but the name in Info.plist climbs out of it.
    const fs::path escaping = makeBundle(temp / "escaping", "../../../../bin/true");
    const auto refused = platform::launchApplication(escaping, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().text().empty());

    const fs::path wrongName = makeBundle(temp / "wrong", "absent");
    const auto absent = platform::launchApplication(wrongName, {});
    ASSERT_FALSE(absent);
    EXPECT_FALSE(absent.error().text().empty());

    // makeBundle sets mode 0755, so the execute bits have to go after it returns.
    const fs::path notExecutable = makeBundle(temp / "plain", "probe");
    ::chmod((notExecutable / "Contents/Linux/probe").c_str(), 0644);
    const auto denied = platform::launchApplication(notExecutable, {});
    ASSERT_FALSE(denied);
    EXPECT_FALSE(denied.error().text().empty());

    // Failed starts must not leave a child to reap either.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
