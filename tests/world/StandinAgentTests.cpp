// The stand-in agent as the application meets it: started from its signed
// fixture bundle with the join details and proxy settings in the user's
// folders, it reports what it read to the web server the join details name,
// and a second start reaches the running agent over the session bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "Fixtures.h"
#include "Paths.h"
#include "PropertyList.h"
#include "StandinService.h"
#include "TempFolder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// These three go into the files the agent reads and must come back in its report, but never in its
// log. Each is distinctive enough that a hit in the log is no accident.
constexpr std::string_view kToken = "tok-Secret-81";
constexpr std::string_view kKey = "918273645";
constexpr std::string_view kPassword = "pa55-Secret";
// Passed as a single argument. No shell is involved, so its blanks, quotes and bars must reach the
// report unchanged.
const std::string kTimings =
    R"({"M3":"Agent downloaded time : 00:00:00 | Server : CDN","M2":"Session Validated : 00:00:00",)"
    R"("M1":"Join Launched time : 00:00:00","M4":"Agent launched time : 00:00:00"})";

// A started agent program with its standard error in a file; ended and
// waited for when the object goes.
class AgentProcess {
public:
    // The argument list only points into `program` and `arguments`, which both live until the
    // spawn has returned. The casts are there because posix_spawn takes pointers to non-const
    // characters, though it does not change them.
    AgentProcess(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
        const auto program = (Fixtures::agentBundle() / "Contents/Linux/Ruvo").string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened for appending, so that a second agent with the same log adds to it and does not
        // write over the first one's lines.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // posix_spawn returns its error and may leave the process id undefined, so -1 is stored to
        // mark an agent that never started.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AgentProcess() {
        // Both conditions guard the signal: kill with -1 would reach every process this user may
        // signal, and the id of a child already waited for may belong to another process by now.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitFor(10s);
        }
    }
    // A copy would signal and wait for the same child a second time.
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status, absent while it still runs after `limit`.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        // Polls every 10 ms and tries at least once, so a limit of 0 ms simply asks whether the
        // agent still runs. The status is kept after the first success, because a child can be
        // waited for only once and later calls must answer from memory.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                // Follows the shell's convention for a process ended by a signal: SIGTERM, number
                // 15, gives 143, which cannot be taken for the 0 of an orderly end.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

class StandinAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        RUVO_REQUIRE_TEST_WORLD();
        RUVO_REQUIRE_FIXTURES();
        // The service and the scoped home are optional members so that they are made here, after
        // the two requirements, and not already when the fixture is built.
        standin_.emplace(StandinService::fromEnvironment());
        standin_->reset();
        home_.emplace(folder_.path());
        // Has to be set before an agent is spawned, since the agent takes a copy of the
        // environment at that moment. TearDown removes it again so that later tests in this
        // process do not pass it on.
        setenv("RUVO_STANDIN_AGENT_LINGER_MS", "20000", 1);
    }
    void TearDown() override { unsetenv("RUVO_STANDIN_AGENT_LINGER_MS"); }

    const StandinService& standin() const { return *standin_; }
    std::filesystem::path log() const { return folder_ / "agent.log"; }

    static std::filesystem::path joinDetailsFile() {
        return platform::Paths::homeRelative(
            "/Library/Application Support/RuvoMeetingNative/ruvojoindetails.conf");
    }

    static void writeJoinDetails(const std::string& line, std::filesystem::perms mode) {
        // The marker line comes first and the details follow on one line, without a line feed at
        // the end. The mode is set explicitly afterwards, so the umask has no say in it and the
        // test can expect exactly that mode in the report.
        writeWholeFile(joinDetailsFile(), "RUVO_MEETING_IND\n" + line);
        std::filesystem::permissions(joinDetailsFile(), mode);
    }

    static void writeProxySettings(const platform::PlistDict& settings) {
        writeWholeFile(
            platform::Paths::libraryFolder() / "Logs/RuvoTessro/ConnectionSettings.plist",
            platform::serializePropertyListXml(settings));
    }

private:
    // Declared before the scoped home that uses its path, so the home setting is undone before the
    // folder goes.
    TempFolder folder_;
    std::optional<ScopedHome> home_;
    std::optional<StandinService> standin_;
};

TEST_F(StandinAgentTest, reportsWhatItReadAndTakesASecondStartInTheRunningAgent) {
    writeJoinDetails("&key=" + std::string(kKey) +
                         "&webServerName=" + std::string(StandinOrganisations::kAcmeDomain) +
                         "&pellar_token=" + std::string(kToken) +
                         "&c_plugin=true&DC=eu&email=ann@example.test&is_custom_domain=true&",
                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Strings, a number and a truth value are mixed on purpose: the report must give each back in
    // its own type, 3128 as a number and not as "3128".
    platform::PlistDict proxy;
    proxy.set("ProxyIpAddress", "10.1.2.3");
    proxy.set("ProxyServerPort", 3128);
    proxy.set("UserName", "ann");
    proxy.set("Password", std::string(kPassword));
    proxy.set("Extra", true);
    writeProxySettings(proxy);

    AgentProcess first({"-timestamps", kTimings}, log());
    ASSERT_GT(first.pid(), 0);
    auto reports = standin().waitForAgentReports(1, 20s);
    ASSERT_EQ(reports.size(), 1u) << readWholeFile(log());
    const auto& report = reports[0];
    EXPECT_EQ(report.start, "first");
    EXPECT_EQ(report.pid, first.pid());
    EXPECT_EQ(report.bundlePath, Fixtures::agentBundle().string());
    EXPECT_EQ(report.bundleVersion, Fixtures::agentVersion());
    EXPECT_EQ(report.arguments, (std::vector<std::string>{"-timestamps", kTimings}));
    EXPECT_EQ(report.sessionKey, std::string(kKey));
    EXPECT_EQ(report.webServerName, std::string(StandinOrganisations::kAcmeDomain));
    EXPECT_EQ(report.pellarToken, std::string(kToken));
    EXPECT_EQ(report.cPlugin, "true");
    EXPECT_EQ(report.dc, "eu");
    EXPECT_EQ(report.email, "ann@example.test");
    EXPECT_EQ(report.isCustomDomain, "true");
    EXPECT_EQ(report.joinFileMode, "0600");
    EXPECT_TRUE(report.joinFileWellFormed);
    EXPECT_EQ(report.proxySettings, (nlohmann::json{{"ProxyIpAddress", "10.1.2.3"},
                                                    {"ProxyServerPort", 3128},
                                                    {"UserName", "ann"},
                                                    {"Password", std::string(kPassword)},
                                                    {"Extra", true}}));
    const auto reportRequest = standin().requestsTo("/api/standin/agent_report");
    ASSERT_EQ(reportRequest.size(), 1u);
    EXPECT_EQ(reportRequest[0].host, std::string(StandinOrganisations::kAcmeDomain));
    EXPECT_EQ(reportRequest[0].method, "POST");

    // The files change between the starts; the running agent reads them anew.
    writeJoinDetails(
        "&key=123456789&webServerName=" + std::string(StandinOrganisations::kAcmeDomain) +
            "&pellar_token=(null)&c_plugin=true&DC=(null)&email=bo@example.test&"
            "is_custom_domain=false&",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
            std::filesystem::perms::group_read);
    std::filesystem::remove(platform::Paths::libraryFolder() /
                            "Logs/RuvoTessro/ConnectionSettings.plist");
    AgentProcess second({"-timestamps", "again"}, log());
    // The second process hands its start over and ends with 0; it does not stay as another agent.
    EXPECT_EQ(second.waitFor(20s), 0) << readWholeFile(log());
    reports = standin().waitForAgentReports(2, 20s);
    ASSERT_EQ(reports.size(), 2u) << readWholeFile(log());
    const auto& forwarded = reports[1];
    EXPECT_EQ(forwarded.start, "forwarded");
    EXPECT_EQ(forwarded.pid, first.pid()) << "the running agent takes the second start";
    EXPECT_EQ(forwarded.arguments, (std::vector<std::string>{"-timestamps", "again"}));
    // The text "(null)" is reported as it stands in the file and is not turned into an absent
    // value.
    EXPECT_EQ(forwarded.pellarToken, "(null)");
    EXPECT_EQ(forwarded.dc, "(null)");
    EXPECT_EQ(forwarded.email, "bo@example.test");
    EXPECT_EQ(forwarded.joinFileMode, "0640");
    EXPECT_TRUE(forwarded.proxySettings.is_null()) << forwarded.proxySettings;
    // A wait of 0 ms comes back empty only while the process still runs.
    EXPECT_FALSE(first.waitFor(0ms)) << "the first agent stays after the second start";

    const auto agentLog = readWholeFile(log());
    for (const auto secret : {kToken, kKey, kPassword}) {
        EXPECT_EQ(agentLog.find(secret), std::string::npos) << secret << " in\n" << agentLog;
    }
    // Shows that the agent did log the join details, so the secrets are missing above because they
    // were hidden and not because nothing was written.
    EXPECT_NE(agentLog.find("key=<redacted>"), std::string::npos) << agentLog;
}

TEST_F(StandinAgentTest, reportsAMalformedJoinFileAndAnUnreadableProxyFileAsSuch) {
    // Written directly and not through writeJoinDetails, which leaves the ending to its caller but
    // not the rest. The line feed at the end becomes part of the last value, hence "com\n" below,
    // and a key that is not in the file, such as the email, is reported as absent.
    writeWholeFile(joinDetailsFile(),
                   "RUVO_MEETING_IND\n&key=1&webServerName=pellar.ruvotessro.com&DC=com\n");
    writeWholeFile(platform::Paths::libraryFolder() / "Logs/RuvoTessro/ConnectionSettings.plist",
                   "not a property list");

    AgentProcess agent({}, log());
    const auto reports = standin().waitForAgentReports(1, 20s);
    ASSERT_EQ(reports.size(), 1u) << readWholeFile(log());
    EXPECT_FALSE(reports[0].joinFileWellFormed) << "a final line feed and no closing \"&\"";
    EXPECT_EQ(reports[0].sessionKey, "1");
    EXPECT_EQ(reports[0].dc, "com\n");
    EXPECT_FALSE(reports[0].email);
    EXPECT_TRUE(reports[0].arguments.empty());
    // A proxy file that cannot be parsed gives the same null as one that does not exist.
    EXPECT_TRUE(reports[0].proxySettings.is_null());
}

TEST_F(StandinAgentTest, withoutJoinDetailsItReportsNothingAndFails) {
    AgentProcess agent({"-timestamps"}, log());
    // That no report comes can be seen only by giving the agent time to send one. The log line
    // below then shows that it did start and look for the file.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(standin().agentReports().empty());
    EXPECT_NE(readWholeFile(log()).find("No join details at"), std::string::npos)
        << readWholeFile(log());
}

}  // namespace
