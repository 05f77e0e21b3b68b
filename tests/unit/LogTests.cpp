/*
 * Checks the logging library from the outside: the text of its lines, their order and wholeness
 * under many threads, exception banners, routine names and the masking of secrets. Tests that
 * redirect the standard streams do so in a forked child, because the redirection would otherwise
 * stay with the test process; the parent then reads the file and judges it. parseLogLine splits a
 * line into prefix and message for these file-based tests. Message text alone is captured
 * in-process, and the parameterised suites compare function results with tables of expected text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "ForkedChild.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempFolder.h"

using platform::Log;

// Routines with known qualified names, for the lines that carry them.
struct LogReporter {
    // The format has three placeholders but only two arguments are passed here: the macro supplies
    // the routine's qualified name for the leading %s.
    static void reportToken(const std::optional<std::string>& token) {
        RUVO_LOG("%s : token %@ , count %d", platform::redacted(token), 3);
    }
    // The macro names the function it expands in, so throw and catch stay together in one named
    // routine and the banner's text can be predicted.
    static void failWithStandardException() {
        try {
            throw std::runtime_error("disk on fire");
        } catch (const std::exception& e) {
            RUVO_LOG_EXCEPTION(e);
        }
    }
    static void failWithAnything() {
        try {
            // An int does not derive from std::exception, so only catch (...) takes it and there
            // is no what() to print; the banner says "unknown exception" instead.
            throw 42;
        } catch (...) {
            RUVO_LOG_EXCEPTION();
        }
    }
    static void failPlainly() {
        try {
            throw std::out_of_range("no such code");
        } catch (const std::exception& e) {
            RUVO_LOG_PLAIN_EXCEPTION(e);
        }
    }
    // __PRETTY_FUNCTION__ is read inside the lambda, so its text mentions the lambda's call
    // operator as well as this routine. The routine name table expects only the enclosing name to
    // be left.
    std::string lambdaRoutine() const {
        return [] { return Log::routineName(__PRETTY_FUNCTION__); }();
    }
};

namespace {

// Splits at line feeds. A final feed adds no empty element, and a last line without a feed is
// still returned, so a cut-off end of the file stays visible: "a\nb" gives two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Reopens under the streams' lock, so a writer that takes the same lock cannot be halfway through
// a line when the file changes. The result is not checked here; a failed reopening shows up as
// missing lines in the file that the parent reads.
void pointStreamsAt(const std::filesystem::path& file) {
    Log::withStreamsLocked([&] { Log::reopenStandardStreams(file); });
}

// Date, time, process name and ids; std::regex is kept off the message,
// which may be long.
const std::regex kPrefix(
    R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) ([^ \[]+)\[(\d+):(\d+)\]$)");

// The match keeps iterators into prefixText, not text of its own, so the string is stored beside
// it and must not be changed while the groups are read.
struct ParsedLine {
    // Groups 1 to 7 are year down to milliseconds, 8 is the process name, 9 the process id and 10
    // the thread id.
    std::smatch prefix;
    std::string prefixText;
    std::string message;
};

// Cuts at the first "] ", which ends the ids, so "... app[12:13] hi" becomes a prefix ending in
// "]" and the message "hi". A line without a proper prefix gives nullopt, which the callers also
// use to tell plain lines from logged ones.
std::optional<ParsedLine> parseLogLine(const std::string& line) {
    const std::size_t end = line.find("] ");
    // A bracket found beyond 200 characters must lie in message text, so the line is turned down
    // before the regex sees it.
    if (end == std::string::npos || end > 200) {
        return std::nullopt;
    }
    ParsedLine parsed;
    // end + 1 keeps the closing bracket, which the pattern demands; end + 2 skips the bracket and
    // the blank after it.
    parsed.prefixText = line.substr(0, end + 1);
    parsed.message = line.substr(end + 2);
    if (!std::regex_match(parsed.prefixText, parsed.prefix, kPrefix)) {
        return std::nullopt;
    }
    return parsed;
}

TEST(LogLine, carriesDateTimeProcessNameAndIdsInFront) {
    TempFolder folder;
    const auto logFile = folder / "out.log";
    const auto report = folder / "report";
    const ChildExit child = runInForkedChild([&] {
        pointStreamsAt(logFile);
        Log::write("from main");
        pid_t workerId = 0;
        // The worker is joined at once, so its line comes second in the file and its id is known
        // before the report is written.
        std::thread([&] {
            workerId = gettid();
            Log::write("from worker");
        }).join();
        // The child has its own copy of the memory, so the ids it learns travel back through a
        // file; variables set in the child would stay unset in the parent.
        writeWholeFile(report, std::to_string(getpid()) + " " + std::to_string(workerId));
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();

    std::istringstream ids(readWholeFile(report));
    std::string childPid, workerTid;
    ids >> childPid >> workerTid;
    const std::vector<std::string> lines = linesOf(readWholeFile(logFile));
    ASSERT_EQ(lines.size(), 2u) << readWholeFile(logFile);

    // On Linux the main thread's id equals the process id, so the first line shows the child's pid
    // in both places and only the second shows a different thread id.
    const std::string expectedTids[] = {childPid, workerTid};
    const std::string expectedMessages[] = {"from main", "from worker"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<ParsedLine> parsed = parseLogLine(lines[i]);
        ASSERT_TRUE(parsed) << lines[i];
        const std::smatch& m = parsed->prefix;
        // A fork keeps the program's name, so the parent's own value is the one to expect.
        EXPECT_EQ(m[8], program_invocation_short_name);
        EXPECT_EQ(m[9], childPid);
        EXPECT_EQ(m[10], expectedTids[i]);
        EXPECT_EQ(parsed->message, expectedMessages[i]);

        std::tm written{};
        // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
        written.tm_year = std::stoi(m[1]) - 1900;
        written.tm_mon = std::stoi(m[2]) - 1;
        written.tm_mday = std::stoi(m[3]);
        written.tm_hour = std::stoi(m[4]);
        written.tm_min = std::stoi(m[5]);
        written.tm_sec = std::stoi(m[6]);
        // -1 lets mktime work out whether daylight saving applied at that moment; a fixed 0 would
        // be an hour off during summer time.
        written.tm_isdst = -1;
        // A minute of slack covers a slow run, while a line written in UTC would be off by the
        // zone's whole offset wherever there is one.
        EXPECT_LT(std::abs(std::difftime(std::time(nullptr), std::mktime(&written))), 60.0)
            << "local time in " << lines[i];
    }
}

TEST(LogLine, qualifiedRoutineNameFillsTheFirstPlaceholder) {
    LogCapture capture;
    LogReporter::reportToken(std::string("s3cret"));
    LogReporter::reportToken(std::nullopt);
    const std::vector<std::string> expected = {
        "LogReporter::reportToken : token <redacted> , count 3",
        "LogReporter::reportToken : token (null) , count 3"};
    EXPECT_EQ(capture.messages(), expected);
}

// Log::write and Log::printLine take turns on one thread, so their output must alternate in the
// file as well. A buffer that is flushed late on either side would move lines out of place.
TEST(LogLine, plainAndLogLinesSharingAFileKeepTheirCallOrder) {
    TempFolder folder;
    const auto logFile = folder / "out.log";
    const ChildExit child = runInForkedChild([&] {
        pointStreamsAt(logFile);
        for (int i = 0; i < 300; ++i) {
            Log::write("err " + std::to_string(i));
            Log::printLine("out " + std::to_string(i));
        }
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();

    const std::vector<std::string> lines = linesOf(readWholeFile(logFile));
    ASSERT_EQ(lines.size(), 600u);
    for (int i = 0; i < 300; ++i) {
        const std::optional<ParsedLine> parsed = parseLogLine(lines[2 * i]);
        ASSERT_TRUE(parsed) << lines[2 * i];
        EXPECT_EQ(parsed->message, "err " + std::to_string(i));
        // Compared as a whole line, which also shows that printLine puts no prefix in front.
        EXPECT_EQ(lines[2 * i + 1], "out " + std::to_string(i));
    }
}

// Each line names its writer and number and carries a payload whose length
// and letters follow from both, so a torn, merged or half-written line fails
// to parse.
std::string payloadFor(int writer, int number) {
    // For writer 2 and number 10 this is (14 + 130) % 300 = 144 letters, and (2 + 10) % 26 = 12
    // makes each of them an 'm'.
    std::size_t length = static_cast<std::size_t>((writer * 7 + number * 13) % 300);
    // With 3000 lines per writer this picks the numbers 0, 700, 1400, 2100 and 2800.
    if (number % 700 == 0) {
        // Longer than the streams' buffers.
        length += 70000;
    }
    return std::string(length, static_cast<char>('a' + (writer + number) % 26));
}

// Gives for example "w=2 n=10 " and then the payload. The reader computes the same payload from
// the two numbers, so the child has to report nothing beyond the log itself.
std::string bodyFor(const char* kind, int writer, int number) {
    return std::string(kind) + "=" + std::to_string(writer) + " n=" + std::to_string(number) + " " +
           payloadFor(writer, number);
}

// Ten threads write while the child's main thread keeps reopening the file under them. A reopening
// that dropped buffered text would lose lines, and one that truncated the file would lose whatever
// came before it.
TEST(LogLine, concurrentWritersAndReopeningNeitherTearNorLoseLines) {
    constexpr int kLogWriters = 8;
    constexpr int kPlainWriters = 2;
    constexpr int kLinesEach = 3000;
    TempFolder folder;
    const auto logFile = folder / "out.log";
    const ChildExit child = runInForkedChild([&] {
        pointStreamsAt(logFile);
        // Counts the writers still at work, so the reopening goes on for as long as there is
        // writing to disturb.
        std::atomic<int> running{kLogWriters + kPlainWriters};
        std::vector<std::thread> threads;
        for (int w = 0; w < kLogWriters; ++w) {
            // w is copied because the loop changes it while the thread is starting. The rest is
            // shared by reference, which holds because the threads are joined before this scope
            // ends.
            threads.emplace_back([&, w] {
                for (int n = 0; n < kLinesEach; ++n) {
                    Log::write(bodyFor("w", w, n));
                }
                --running;
            });
        }
        for (int w = 0; w < kPlainWriters; ++w) {
            threads.emplace_back([&, w] {
                for (int n = 0; n < kLinesEach; ++n) {
                    Log::printLine(bodyFor("p", w, n));
                }
                --running;
            });
        }
        while (running > 0) {
            // The path stays the same, so the lines end up in one file whatever the timing. The
            // pause afterwards lets writers get at the streams between two reopenings.
            pointStreamsAt(logFile);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();

    // Keys look like "w2/10". A lost line shows as a missing key, a repeated one as a count above
    // 1.
    std::map<std::string, int> seen;
    int bad = 0;
    for (const std::string& line : linesOf(readWholeFile(logFile))) {
        const std::optional<ParsedLine> parsed = parseLogLine(line);
        // Only Log::write puts a prefix in front. A plain line does not parse and is examined as
        // it stands.
        const std::string& text = parsed ? parsed->message : line;
        // "<kind>=<writer> n=<number> <payload>"
        int writer = -1;
        int number = -1;
        char kind = 0;
        int consumed = 0;
        // %n stores how far the scan got and does not count in the return value, hence 3 for three
        // fields and the separate check of consumed. The blank before %n also accepts a line whose
        // payload is empty, such as number 300 of writer 0, where (0 + 3900) % 300 is 0.
        const bool parses =
            std::sscanf(text.c_str(), "%c=%d n=%d %n", &kind, &writer, &number, &consumed) == 3 &&
            consumed > 0;
        // Kind and prefix have to agree, 'w' with a prefix and 'p' without, and the rest must
        // equal the payload computed anew. Two lines run together fail on that rest, as does a
        // payload that was cut short.
        const bool whole =
            parses && (kind == 'w') == parsed.has_value() && (kind == 'w' || kind == 'p') &&
            text.compare(consumed, std::string::npos, payloadFor(writer, number)) == 0;
        if (!whole) {
            // Only the first three are shown, so a bad run does not flood the output; the total is
            // checked after the loop.
            if (++bad <= 3) {
                ADD_FAILURE() << "torn line: " << line.substr(0, 200);
            }
            continue;
        }
        ++seen[std::string(1, kind) + std::to_string(writer) + "/" + std::to_string(number)];
    }
    EXPECT_EQ(bad, 0);
    // Ten writers with 3000 lines each make 30000 different keys.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>((kLogWriters + kPlainWriters) * kLinesEach));
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 1) << key;
    }
}

// std::exit runs the C library's closing work, which flushes stdio buffers, so lines that were
// only buffered so far must still arrive.
TEST(LogLine, bufferedLinesReachTheFileAtExit) {
    TempFolder folder;
    const auto logFile = folder / "out.log";
    // The body never returns a value, so without the spelled-out int the lambda's return type
    // would be void.
    const ChildExit child = runInForkedChild([&]() -> int {
        pointStreamsAt(logFile);
        Log::write("last words");
        Log::printLine("plain last words");
        std::exit(0);
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();
    const std::string text = readWholeFile(logFile);
    // The bracket in front and the line feed behind pin down both ends of the message. The feed
    // before the plain text shows that it starts a line of its own.
    EXPECT_NE(text.find("] last words\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nplain last words\n"), std::string::npos) << text;
}

// The child reads the log back while it is still running and saves what it saw. A banner still
// waiting in a buffer at that moment would be missing from the saved copy.
TEST(LogLine, exceptionBannersAreInTheFileAtOnce) {
    TempFolder folder;
    const auto logFile = folder / "out.log";
    const auto seenAtOnce = folder / "seen";
    const ChildExit child = runInForkedChild([&]() -> int {
        pointStreamsAt(logFile);
        LogReporter::failWithStandardException();
        LogReporter::failWithAnything();
        LogReporter::failPlainly();
        writeWholeFile(seenAtOnce, readWholeFile(logFile));
        // No flush at exit: the banners must already be in the file.
        _exit(0);
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();
    const std::string text = readWholeFile(seenAtOnce);
    // The long banners contain a line feed, so they are looked for in the whole text and not line
    // by line. The leading "] " ties each one to a log prefix.
    for (const char* banner :
         {"] LogReporter::failWithStandardException : ************************ EXCEPTION "
          "************************ \n Description :  disk on fire // Call Stack Symbol : ",
          "] LogReporter::failWithAnything : ************************ EXCEPTION "
          "************************ \n Description :  unknown exception // Call Stack Symbol : ",
          "] ************ EXCEPTION ************ LogReporter::failPlainly : no such code : "}) {
        EXPECT_NE(text.find(banner), std::string::npos) << "missing " << banner << " in\n" << text;
    }
    // Frames of this test binary, as module and offset at least.
    EXPECT_NE(text.find("Call Stack Symbol : " + std::string(program_invocation_name)),
              std::string::npos)
        << text;
}

TEST(LogLine, aPathThatCannotBeOpenedLeavesTheStreamsWhereTheyWere) {
    TempFolder folder;
    const auto logFile = folder / "out.log";
    const ChildExit child = runInForkedChild([&] {
        pointStreamsAt(logFile);
        Log::write("before");
        // Starts as true, so the child also exits with 1 if the call never takes place; only a
        // reported failure to open leads to 0.
        bool reopened = true;
        Log::withStreamsLocked(
            [&] { reopened = Log::reopenStandardStreams(folder / "missing" / "x.log"); });
        Log::write("after");
        Log::printLine("plain after");
        return reopened ? 1 : 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();
    const std::string text = readWholeFile(logFile);
    EXPECT_NE(text.find("] after\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nplain after\n"), std::string::npos) << text;
}

// A file created with mode 0666 under umask 022 would come out as 0644, readable by everyone. The
// exact comparison with 0600 shows that the logger asks for the narrow mode itself.
TEST(LogLine, aNewLogFileIsReadableByItsUserAlone) {
    TempFolder folder;
    const auto logFile = folder / "new.log";
    const ChildExit child = runInForkedChild([&] {
        ::umask(022);
        pointStreamsAt(logFile);
        Log::write("private");
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();
    EXPECT_EQ(std::filesystem::status(logFile).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// fork copies a held lock but not the thread that would release it, so a child could wait forever
// at its first log line. The time limit of five seconds turns such a hang into a failed test.
TEST(LogLine, aChildForkedWhileAnotherThreadHoldsTheStreamsCanStillLog) {
    TempFolder folder;
    const auto logFile = folder / "out.log";
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        Log::withStreamsLocked([&] {
            // Set inside the lock, so once the main thread sees it the lock is held, and the sleep
            // keeps it held while the fork takes place.
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
    });
    while (!holding) {
        std::this_thread::yield();
    }
    const ChildExit child = runInForkedChild(
        [&] {
            pointStreamsAt(logFile);
            Log::write("child logs");
            return 0;
        },
        std::chrono::seconds(5));
    // Joined before the ASSERT, which may leave the test early: destroying a std::thread that is
    // still joinable ends the whole process.
    holder.join();
    ASSERT_TRUE(child.succeeded()) << child.describe();
    EXPECT_NE(readWholeFile(logFile).find("] child logs\n"), std::string::npos);
}

TEST(ExceptionBanner, hasTheExactShape) {
    EXPECT_EQ(Log::exceptionBanner("Utils::parseCommandLineArgs", std::string("bad"),
                                   std::string("0 main")),
              "Utils::parseCommandLineArgs : ************************ EXCEPTION "
              "************************ \n Description :  bad // Call Stack Symbol : 0 main");
    // An absent reason or call stack prints as (null), so the parts of the banner keep their
    // places even when nothing is known.
    EXPECT_EQ(Log::exceptionBanner("R", std::nullopt, std::nullopt),
              "R : ************************ EXCEPTION ************************ \n Description :  "
              "(null) // Call Stack Symbol : (null)");
    EXPECT_EQ(Log::plainExceptionBanner("Utils::findServerNameUsingDC", std::string("bad"),
                                        std::string("0 main")),
              "************ EXCEPTION ************ Utils::findServerNameUsingDC : bad : 0 main");
}

struct RoutineCase {
    std::string pretty;
    std::string expected;
};

class RoutineNameTest : public testing::TestWithParam<RoutineCase> {};

// The parameter list has to be told from other parentheses: std::function<void(int)> has some in
// the return type, operator() in its name, and an anonymous namespace may be written in them.
// Cutting at the first one would spoil all three.
TEST_P(RoutineNameTest, dropsReturnTypeParametersAndQualifiers) {
    EXPECT_EQ(Log::routineName(GetParam().pretty), GetParam().expected) << GetParam().pretty;
}

// The rows mix the spellings of GCC, such as {anonymous} and <lambda()>, with those of Clang, such
// as (anonymous namespace). The last row uses real text from the compiler at hand instead of a
// literal.
INSTANTIATE_TEST_SUITE_P(
    Forms, RoutineNameTest,
    testing::Values(
        RoutineCase{"void LogHandler::createRuvoPellarLogFolder()",
                    "LogHandler::createRuvoPellarLogFolder"},
        RoutineCase{"static void Utils::parseCommandLineArgs()", "Utils::parseCommandLineArgs"},
        RoutineCase{"static std::optional<std::__cxx11::basic_string<char> > "
                    "Utils::preferenceForKey(const std::string&)",
                    "Utils::preferenceForKey"},
        RoutineCase{"const char* ns::Outer::Inner::name() const", "ns::Outer::Inner::name"},
        RoutineCase{"LogHandler::startLoggingTimer()::<lambda()>", "LogHandler::startLoggingTimer"},
        RoutineCase{"auto LogHandler::startLoggingTimer()::(anonymous class)::operator()() const",
                    "LogHandler::startLoggingTimer"},
        RoutineCase{"void (anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
        RoutineCase{"void {anonymous}::helper(int)", "{anonymous}::helper"},
        RoutineCase{"void Box<T>::put(T) [with T = std::pair<int, int>]", "Box<T>::put"},
        RoutineCase{"bool Version::operator<(const Version&) const", "Version::operator<"},
        RoutineCase{"void Handler::operator()(int)", "Handler::operator()"},
        RoutineCase{"Version::operator bool() const", "Version::operator bool"},
        RoutineCase{"std::function<void(int)> Factory::make()", "Factory::make"},
        RoutineCase{"int main()", "main"},
        RoutineCase{LogReporter().lambdaRoutine(), "LogReporter::lambdaRoutine"}));

// actual holds a finished result: the calls in the table run while the tests are being registered,
// not inside the test body.
struct RedactionCase {
    const char* name;
    std::string actual;
    std::string expected;
};

class RedactionTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, masksEveryFormOfTheSecret) {
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

// Holds a blank, a slash, an ampersand and an equals sign, which encoders treat differently. Query
// text may keep the last three, strict encoding writes %2F, %26 and %3D, so one secret has several
// spellings to mask.
const std::string kToken = "tok en/&=1";

// The secret "a" guards against repeated passes over the text, since the mask itself contains that
// letter and would be replaced again. The function at the end names each test after its row;
// GoogleTest needs these names to be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactionTest,
    testing::Values(
        RedactionCase{"valueIsMasked", platform::redacted(kToken).value(), "<redacted>"},
        RedactionCase{"absentStaysNull", platform::format("%@", {platform::redacted(std::nullopt)}),
                      "(null)"},
        RedactionCase{"emptyStaysEmpty", platform::redacted(std::string()).value(), ""},
        RedactionCase{"plainInText", platform::redactedWithin("a=tok en/&=1&b=tok en/&=1", kToken),
                      "a=<redacted>&b=<redacted>"},
        RedactionCase{
            "queryEncoded",
            platform::redactedWithin("https://h/api?src=rs&pellar_token=tok%20en/&=1&x=1", kToken),
            "https://h/api?src=rs&pellar_token=<redacted>&x=1"},
        RedactionCase{"strictlyEncoded",
                      platform::redactedWithin("token=tok%20en%2F%26%3D1;", kToken),
                      "token=<redacted>;"},
        RedactionCase{"lowerCaseEscapes", platform::redactedWithin("t=tok%20en%2f%26%3d1", kToken),
                      "t=<redacted>"},
        RedactionCase{"absentSecretLeavesText",
                      platform::redactedWithin("nothing secret", std::nullopt), "nothing secret"},
        RedactionCase{"emptySecretLeavesText",
                      platform::redactedWithin("nothing secret", std::string()), "nothing secret"},
        RedactionCase{"shortSecretDoesNotEatTheMask",
                      platform::redactedWithin("a-d-a", std::string("a")),
                      "<redacted>-d-<redacted>"}),
    [](const testing::TestParamInfo<RedactionCase>& test) { return std::string(test.param.name); });

}  // namespace

// A second line feed would show up as an empty entry between the two messages. The blank before
// the feed belongs to the message and stays.
TEST(LogLine, aMessageThatEndsItsLineGetsNoSecondBreak) {
    LogCapture log;
    Log::write("banner \n");
    Log::write("next");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"banner ", "next"})) << log.text();
}
