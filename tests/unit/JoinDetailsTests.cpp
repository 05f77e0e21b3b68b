// The join-details file that the agent reads when it starts.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <string>

#include "Files.h"
#include "FreshProcess.h"
#include "LogCapture.h"
#include "RuvoAppUpgrader.h"
#include "SessionDetails.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Set by SetUp and searched for in the logs. The expected file contents below spell out the same
// digits, so the two have to change together.
constexpr const char* kSessionKey = "482913576";

// Runs each test with its own temporary folder handed to ScopedHome. SessionDetails is a singleton
// whose values outlive a test, so SetUp sets every field again that a test may have changed.
class JoinDetailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& session = SessionDetails::getInstance();
        session.setSessionKey(kSessionKey);
        session.setWebServerName("pellar.ruvotessro.com");
        session.setPellarToken("acme-7Q2f9Lx");
        session.setDcName("US");
        session.setName("pat@example.test");
        session.setCustomDomainEnabled("false");
        // The call under test does not make this folder itself: with it removed, as in the last
        // test, no file is created.
        fs::create_directories(folder());
    }

    static fs::path folder() { return RuvoAppUpgrader::agentSupportFolder(); }
    static fs::path file() { return RuvoAppUpgrader::joinDetailsPath(); }

    // lstat looks at the entry itself, so a link left in the file's place is not mistaken for its
    // target. The mask drops the file type and keeps the permission, set-id and sticky bits. If
    // lstat fails, the zeroed status gives mode 0, which does not match 0600 either.
    static unsigned modeOf(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    // Nothing but the details file is left in the folder: no temporary
    // file of a write stays behind.
    static std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        // The iterator skips only "." and "..", so a hidden temporary file would be listed too.
        // Its order is unspecified, which does not matter while tests compare with a single name.
        for (const auto& entry : fs::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // An empty log passes this check, so each caller also expects certain messages to be there.
    static void expectNoSessionKeyIn(LogCapture& log) {
        for (const auto& message : log.messages()) {
            EXPECT_EQ(message.find(kSessionKey), std::string::npos) << message;
        }
    }

    // Has to stay declared before home, whose initialiser reads its path. Members are destroyed in
    // reverse order, so home is gone before the folder it was given.
    TempFolder temp;
    ScopedHome home{temp.path()};
};

TEST_F(JoinDetailsTest, writesBothLinesByteForByteReadableByTheOwnerAlone) {
    LogCapture log;
    RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

    // Comparing the whole content fixes the order of the fields, the closing "&" and the absence
    // of a line break at the end.
    EXPECT_EQ(readWholeFile(file()),
              "RUVO_MEETING_IND\n&key=482913576&webServerName=pellar.ruvotessro.com&pellar_token="
              "acme-7Q2f9Lx&c_plugin=true&DC=US&email=pat@example.test&is_custom_domain=false&");
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"ruvojoindetails.conf"});

    const std::string text = log.text();
    EXPECT_NE(text.find("RuvoAppUpgrader::modifyRuvoJoinDetails : Modify joindetails called!"),
              std::string::npos)
        << text;
    // This wording belongs to a first write. When a file is already there the message says
    // "already Present", as the replacement test expects.
    EXPECT_NE(text.find(" : ruvojoindetails.conf file Not Present in folder " + file().string()),
              std::string::npos)
        << text;
    // The line break straight after DC=US shows that nothing follows when the custom domain is
    // "false". With "true" the same line ends in customDomain=true.
    EXPECT_NE(text.find(" : Ruvo Joindetails Content : Session key=<redacted> "
                        "webServerName=pellar.ruvotessro.com DC=US\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" : New ruvojoindetails.conf file has been created by Pellar in folder " +
                        file().string() + " \n"),
              std::string::npos)
        << text;
    expectNoSessionKeyIn(log);
}

TEST_F(JoinDetailsTest, writesAbsentValuesAsNullAndValuesUnescaped) {
    auto& session = SessionDetails::getInstance();
    // An absent value does not drop its field: the name stays and the value becomes the text
    // "(null)".
    session.setPellarToken(std::nullopt);
    session.setCustomDomainEnabled(std::nullopt);
    // The plus sign, the equals sign and the blank must reach the file as they are, without
    // percent-encoding.
    session.setName("a+b=c d@example.test");
    RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

    EXPECT_EQ(readWholeFile(file()),
              "RUVO_MEETING_IND\n&key=482913576&webServerName=pellar.ruvotessro.com&pellar_token="
              "(null)&c_plugin=true&DC=US&email=a+b=c d@example.test&is_custom_domain=(null)&");
}

// The agent reads "&"-separated fields to the end of the line: an e-mail that
// could add fields of its own (another session key) is left out.
TEST_F(JoinDetailsTest, leavesOutAnEmailTheFormatCannotCarryWithOneLineSayingSo) {
    const std::string details =
        "RUVO_MEETING_IND\n&key=482913576&webServerName=pellar.ruvotessro.com&pellar_token="
        "acme-7Q2f9Lx&c_plugin=true&DC=US&email=(null)&is_custom_domain=false&";
    // One forbidden character in each: a field separator, a line feed, a carriage return, a NUL
    // and a DEL. The NUL case passes its length, 3 + 1 + 13 = 17, because a string built from the
    // bare literal would stop at "pat" and be an acceptable value.
    const std::vector<std::string> emails{
        "pat@example.test&key=999999999", "pat@example.test\nkey=999999999", "pat@example.test\r",
        std::string("pat\0@example.test", 17), "pat\x7f@example.test"};
    for (const auto& email : emails) {
        SCOPED_TRACE(email);
        SessionDetails::getInstance().setName(email);
        // A new capture in each round makes the count of one below apply to this email alone.
        LogCapture log;
        RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

        EXPECT_EQ(readWholeFile(file()), details);
        const auto messages = log.messages();
        // Compares whole messages, so a warning with the refused value attached would not be
        // counted.
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "RuvoAppUpgrader::modifyRuvoJoinDetails : The email holds a character "
                             "the join details cannot carry; it is left out"),
                  1);
        // The key smuggled in by the first two emails must not show up in the log either.
        for (const auto& message : messages) {
            EXPECT_EQ(message.find("999999999"), std::string::npos) << message;
        }
    }
}

TEST_F(JoinDetailsTest, replacesAnEarlierSessionsFileAndItsMode) {
    // The tail "and more" would show up in the comparison if any of the old text survived. The
    // mode is then set explicitly, so that the later 0600 cannot come from the umask.
    writeWholeFile(file(),
                   "RUVO_MEETING_IND\n&key=111111111&webServerName=old.example.test&pellar_token="
                   "old&c_plugin=true&DC=EU&email=old@example.test&is_custom_domain=true&and more");
    ::chmod(file().c_str(), 0644);
    SessionDetails::getInstance().setCustomDomainEnabled("true");

    LogCapture log;
    RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

    EXPECT_EQ(readWholeFile(file()),
              "RUVO_MEETING_IND\n&key=482913576&webServerName=pellar.ruvotessro.com&pellar_token="
              "acme-7Q2f9Lx&c_plugin=true&DC=US&email=pat@example.test&is_custom_domain=true&");
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"ruvojoindetails.conf"});
    const std::string text = log.text();
    EXPECT_NE(
        text.find(" : ruvojoindetails.conf file already Present in folder " + file().string()),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" : Ruvo Joindetails Content : Session key=<redacted> "
                        "webServerName=pellar.ruvotessro.com DC=US customDomain=true\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" : New ruvojoindetails.conf file has been created by Pellar"),
              std::string::npos)
        << text;
    expectNoSessionKeyIn(log);
}

TEST_F(JoinDetailsTest, replacesAPlantedLinkWithoutWritingThroughIt) {
    const fs::path elsewhere = temp / "elsewhere.txt";
    writeWholeFile(elsewhere, "not the agent's");
    // Opening this path for writing in the ordinary way would follow the link and overwrite
    // elsewhere.txt. The link itself has to be replaced by a regular file.
    fs::create_symlink(elsewhere, file());

    RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

    EXPECT_EQ(readWholeFile(elsewhere), "not the agent's");
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_NE(readWholeFile(file()).find("&key=482913576&"), std::string::npos);
}

TEST_F(JoinDetailsTest, removesWhatARenameCannotReplaceAndCreatesTheFileAgain) {
    // Makes the details path itself a directory with something in it. A file cannot be renamed
    // over a directory, and a plain remove fails on one that is not empty, so the whole tree has
    // to go first.
    fs::create_directories(file() / "inside");
    LogCapture log;
    RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_NE(readWholeFile(file()).find("&key=482913576&"), std::string::npos);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"ruvojoindetails.conf"});
    EXPECT_TRUE(log.contains("has been created by Pellar")) << log.text();
    expectNoSessionKeyIn(log);
}

TEST_F(JoinDetailsTest, leavesAnOldFileThatCannotBeRemovedAndSaysSo) {
    writeWholeFile(file(), "RUVO_MEETING_IND\n&key=111111111&");
    const fs::path cover = temp.path() / "cover";
    // Same text as the file it will cover, so the content read later is the same whether or not
    // the mount is in place.
    writeWholeFile(cover, "RUVO_MEETING_IND\n&key=111111111&");
    // The mount namespace belongs to the process, so the change must not be made in the one
    // running the other tests. The order counts: leave the shared namespace, make all mounts
    // private so nothing propagates back, then bind the cover over the details file.
    runInFreshProcess([&] {
        // A mount point can be neither renamed over nor removed, even by root.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(cover.c_str(), file().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            // These calls need privileges that an ordinary user or a container may lack, so the
            // test is skipped instead of failing.
            GTEST_SKIP() << "no private mount namespace here";
        }
        LogCapture log;
        RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

        EXPECT_EQ(readWholeFile(file()), "RUVO_MEETING_IND\n&key=111111111&");
        EXPECT_TRUE(
            log.contains(" : Unable to Remove old ruvojoindetails.conf file by Pellar in folder " +
                         file().string()))
            << log.text();
        // A failed removal must not be followed by a message claiming success.
        EXPECT_FALSE(log.contains("has been created"));
        expectNoSessionKeyIn(log);
    });
}

TEST_F(JoinDetailsTest, neverLeavesTheEarlierSessionsDetailsWhenNoNewFileCanBeWritten) {
    // Written before the limit is set, since this text is itself longer than the limit allows.
    writeWholeFile(file(), "RUVO_MEETING_IND\n&key=111111111&");
    runInFreshProcess([&] {
        // Writes fail once a file would grow past a few bytes, even for root.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        // Only the soft limit is lowered. Sixteen bytes hold just "RUVO_MEETING_IND" without its
        // line break, so a write can begin but not finish.
        const rlimit small{16, limit.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit covers every file, a log capture's included, so only
        // the outcome on disk is looked at here.
        RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

        EXPECT_FALSE(fs::exists(file()));
        // Also rules out a half-written temporary file, which the check on the final name would
        // miss.
        EXPECT_TRUE(fs::is_empty(folder()));
    });
}

TEST_F(JoinDetailsTest, reportsAMissingFolderAndGoesOn) {
    // Undoes the folder creation in SetUp. The call has to return normally, as an exception would
    // fail the test.
    fs::remove_all(folder());
    LogCapture log;
    RuvoAppUpgrader::getInstance().modifyRuvoJoinDetails();

    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(log.contains(
        " : Unable to create New ruvojoindetails.conf file by Pellar in folder " + file().string()))
        << log.text();
    expectNoSessionKeyIn(log);
}

}  // namespace
