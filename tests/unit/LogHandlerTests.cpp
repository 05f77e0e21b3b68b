/*
 * Checks how the log handler puts the standard streams on ruvoPellar.log, keeps them there when
 * the file is deleted, replaced or bypassed, and rotates an oversized file into numbered archives.
 * A direct call of loggingFile(nullptr) is one tick and needs the folder set first; the start-up
 * tests call createRuvoPellarLogFolder instead and run the main context so that the timer can
 * tick. The child hands its results back through its exit code or through files in a temporary
 * folder, and the parent then reads the logs. Marker lines at the head of the generated contents
 * show which rotation produced which archive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileManager.h"
#include "Files.h"
#include "ForkedChild.h"
#include "Log.h"
#include "LogHandler.h"
#include "MainContext.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The handler's ticks re-point the process's own standard streams, so every
// test drives it in a forked child and looks at the files afterwards.

fs::path currentFile(const fs::path& folder) {
    return folder / "ruvoPellar.log";
}

// Within one run archive 0 is the newest, and a higher number means an older rotation.
fs::path archive(const fs::path& folder, int number) {
    return folder / ("ruvoPellar" + std::to_string(number) + ".log");
}

// Creates the file if it is missing. The stream closes on return, so the whole content is on disk
// before the next tick asks for the size.
void appendToFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << content;
}

// `size` bytes that begin with `marker`, so an archive tells which rotation
// filled it.
std::string filler(const std::string& marker, std::size_t size) {
    // The size includes the marker and its newline, and no newline follows the padding.
    // filler("big", 262145) is "big", a newline and 262141 times x, so a line logged afterwards
    // continues the row of x.
    std::string content = marker + "\n";
    content.resize(size, 'x');
    return content;
}

// Sends what the child writes to its original standard error into a file,
// for the lines logged before the streams move to the log file.
void captureOriginalStderr(const fs::path& path) {
    // Has to run before the handler starts, since a tick that moves the streams would otherwise be
    // overridden here. Descriptor 2 keeps the file open after `fd` is closed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

// Size of the file that an earlier run left behind, and whether the first tick must rotate it.
struct LimitCase {
    std::size_t size;
    bool rotated;
};

class RotationLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(RotationLimitTest, rotatesOnlyAboveTheLimit) {
    const LimitCase limit = GetParam();
    TempFolder folder;
    const std::string content = filler("first run", limit.size);
    writeWholeFile(currentFile(folder.path()), content);

    const ChildExit child = runInForkedChild([&] {
        platform::FileManager files;
        LogHandler handler(files);
        // The folder is given with a trailing slash here and without one in other tests; both
        // forms must lead to the same file.
        handler.setRuvoPellarLogFolder(folder.path().string() + "/");
        handler.loggingFile(nullptr);
        // The count travels as the exit code, so the parent asks only whether the child exited: a
        // code of 1 is the expected result of a rotation and no failure.
        return handler.logFileNameCount();
    });
    ASSERT_TRUE(child.exited) << child.describe();

    if (limit.rotated) {
        EXPECT_EQ(child.code, 1) << "logFileNameCount";
        EXPECT_EQ(readWholeFile(archive(folder.path(), 0)), content);
        // The archive keeps the same permissions as the current file, which still exists after the
        // rotation but is empty.
        EXPECT_EQ(fs::status(archive(folder.path(), 0)).permissions(),
                  fs::status(currentFile(folder.path())).permissions());
        EXPECT_EQ(fs::file_size(currentFile(folder.path())), 0u);
    } else {
        EXPECT_EQ(child.code, 0) << "logFileNameCount";
        EXPECT_FALSE(fs::exists(archive(folder.path(), 0)));
        EXPECT_EQ(readWholeFile(currentFile(folder.path())), content);
    }
}

// 262144 is 256 * 1024, the largest size that stays in place; one byte more rotates.
INSTANTIATE_TEST_SUITE_P(Sizes, RotationLimitTest,
                         testing::Values(LimitCase{262144, false}, LimitCase{262145, true}),
                         [](const testing::TestParamInfo<LimitCase>& test) {
                             return std::to_string(test.param.size);
                         });

// What may happen to the log file, or to the streams, between two ticks.
enum class Disturbance { None, Deleted, Replaced, ErrorStreamRedirected, OutputStreamRedirected };

// The name becomes the suffix of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
struct FollowCase {
    const char* name;
    Disturbance disturbance;
};

class FollowTest : public testing::TestWithParam<FollowCase> {};

// A tick that finds the streams on the file at the path only flushes them;
// every other tick must put them back there.
TEST_P(FollowTest, theNextTickWritesToTheFileAtThePath) {
    const Disturbance disturbance = GetParam().disturbance;
    TempFolder folder;
    const fs::path path = currentFile(folder.path());
    const ChildExit child = runInForkedChild([&] {
        platform::FileManager files;
        LogHandler handler(files);
        handler.setRuvoPellarLogFolder(folder.path().string());
        handler.loggingFile(nullptr);
        platform::Log::write("before the change");
        // This tick flushes the first line into the original file before anything happens to that
        // file.
        handler.loggingFile(nullptr);
        switch (disturbance) {
            case Disturbance::None:
                break;
            case Disturbance::Deleted:
                // Removing the name does not close the file: streams that still point at it would
                // go on writing where no path leads.
                fs::remove(path);
                break;
            case Disturbance::Replaced:
                writeWholeFile(folder / "replacement", "replacement\n");
                // The path exists again at once but names another file, so a check for existence
                // alone would miss the change.
                fs::rename(folder / "replacement", path);
                break;
            case Disturbance::ErrorStreamRedirected:
            case Disturbance::OutputStreamRedirected: {
                // Only one of the two streams is moved away while the other stays on the log file,
                // so a tick that looked at just one of them would fail one of these two cases.
                const int elsewhere =
                    ::open((folder / "elsewhere").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(elsewhere, disturbance == Disturbance::ErrorStreamRedirected
                                      ? STDERR_FILENO
                                      : STDOUT_FILENO);
                ::close(elsewhere);
                break;
            }
        }
        // The tick under test. It must repair the streams before the next two lines are written,
        // or they would land in the lost file or elsewhere.
        handler.loggingFile(nullptr);
        platform::Log::write("after the change");
        platform::Log::printLine("plain line after the change");
        // Flushes both lines so that the parent finds them in the file.
        handler.loggingFile(nullptr);
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();

    const std::string log = readWholeFile(path);
    // Counts instead of merely searching, so a line written twice fails as well as a missing one.
    const auto occurrences = [&](const std::string& text) {
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(occurrences("] after the change\n"), 1u) << log;
    EXPECT_EQ(occurrences("\nplain line after the change\n"), 1u) << log;
    // The first line went into the original file, which is no longer at the path after a deletion
    // or a replacement.
    const bool sameFile =
        disturbance != Disturbance::Deleted && disturbance != Disturbance::Replaced;
    EXPECT_EQ(occurrences("] before the change\n"), sameFile ? 1u : 0u) << log;
    // The replacement's own text must still come first: the handler appends to a file it finds and
    // does not truncate it.
    EXPECT_EQ(log.starts_with("replacement\n"), disturbance == Disturbance::Replaced) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FollowTest,
    testing::Values(FollowCase{"unchanged", Disturbance::None},
                    FollowCase{"deleted", Disturbance::Deleted},
                    FollowCase{"replaced", Disturbance::Replaced},
                    FollowCase{"errorStreamRedirected", Disturbance::ErrorStreamRedirected},
                    FollowCase{"outputStreamRedirected", Disturbance::OutputStreamRedirected}),
    [](const testing::TestParamInfo<FollowCase>& test) { return test.param.name; });

// Fills and rotates the current file once per marker; returns the counts
// seen after each rotation, one per line.
std::string rotateWithMarkers(LogHandler& handler, const fs::path& folder,
                              const std::vector<std::string>& markers) {
    // One byte above the limit makes each tick rotate exactly once. Three markers on a new handler
    // give "1\n2\n3\n".
    std::string counts;
    for (const std::string& marker : markers) {
        appendToFile(currentFile(folder), filler(marker, LogHandler::kMaxLogFileSize + 1));
        handler.loggingFile(nullptr);
        counts += std::to_string(handler.logFileNameCount()) + "\n";
    }
    return counts;
}

// A file that is missing or empty gives an empty string, which matches no marker.
std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(LogHandler, eleventhAndLaterRotationsKeepArchivesZeroToTen) {
    TempFolder folder;
    const auto counts = folder / "counts";
    const ChildExit child = runInForkedChild([&] {
        platform::FileManager files;
        LogHandler handler(files);
        handler.setRuvoPellarLogFolder(folder.path().string());
        std::vector<std::string> markers;
        // Thirteen rotations are two more than the eleven archives can hold, so the contents of
        // rotations 1 and 2 must be gone at the end.
        for (int k = 1; k <= 13; ++k) {
            markers.push_back("rotation " + std::to_string(k));
        }
        // Thirteen counts do not fit into one exit code, so they go through a file.
        writeWholeFile(counts, rotateWithMarkers(handler, folder.path(), markers));
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();

    // The count stops at 10 although the eleventh rotation still adds a file: after ten rotations
    // archives 0 to 9 exist, after eleven 0 to 10.
    EXPECT_EQ(readWholeFile(counts), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n10\n10\n10\n");
    for (int i = 0; i <= 10; ++i) {
        // Archive 0 holds rotation 13 and archive 10 holds rotation 3.
        EXPECT_EQ(firstLine(archive(folder.path(), i)), "rotation " + std::to_string(13 - i))
            << "archive " << i;
        EXPECT_EQ(fs::file_size(archive(folder.path(), i)), LogHandler::kMaxLogFileSize + 1);
    }
    EXPECT_FALSE(fs::exists(archive(folder.path(), 11)));
    EXPECT_EQ(fs::file_size(currentFile(folder.path())), 0u);
}

TEST(LogHandler, restartReplacesOnlyArchiveZeroOnItsFirstRotation) {
    TempFolder folder;
    // Each run has its own process and handler but shares the folder, as after a restart of the
    // program.
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"first run 1", "first run 2", "first run 3"},
          std::vector<std::string>{"second run 1"}}) {
        const ChildExit child = runInForkedChild([&] {
            platform::FileManager files;
            LogHandler handler(files);
            handler.setRuvoPellarLogFolder(folder.path().string());
            rotateWithMarkers(handler, folder.path(), run);
            return handler.logFileNameCount();
        });
        ASSERT_TRUE(child.exited) << child.describe();
        EXPECT_EQ(child.code, static_cast<int>(run.size())) << "logFileNameCount";
    }
    // A new handler counts from zero, so its first rotation shifts nothing. The first run left 3,
    // 2, 1 in archives 0, 1, 2; the second run overwrites "first run 3" and leaves the other two
    // where they are.
    EXPECT_EQ(firstLine(archive(folder.path(), 0)), "second run 1");
    EXPECT_EQ(firstLine(archive(folder.path(), 1)), "first run 2");
    EXPECT_EQ(firstLine(archive(folder.path(), 2)), "first run 1");
    EXPECT_FALSE(fs::exists(archive(folder.path(), 3)));
}

TEST(LogHandler, startRedirectsAtOnceAndTheTimerRecreatesADeletedFile) {
    TempFolder home;
    const fs::path logFolder = home / "data/Logs/RuvoTessro/RuvoPellar";
    const auto originalStderr = home / "stderr";
    const auto report = home / "report";
    const ChildExit child = runInForkedChild([&] {
        // Must be set before the handler works out its folder. It changes the child's environment
        // only, not that of later tests.
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        captureOriginalStderr(originalStderr);
        platform::FileManager files;
        LogHandler handler(files);
        handler.createRuvoPellarLogFolder();
        std::ostringstream out;
        out << handler.ruvoPellarLogFolder().value_or("(null)") << "\n";
        // -1 stands for a missing timer, so the child can report that instead of dereferencing
        // null.
        out << (handler.loggingTimer() ? handler.loggingTimer()->interval().count() : -1) << "\n";
        RUVO_LOG("%s : in the first file");
        // The condition is never true, so the main context runs for the full 150 ms, longer than
        // the timer's interval of 100.
        platform::runMainContextUntil([] { return false; }, 150ms);
        fs::remove(currentFile(logFolder));
        // No tick is called by hand here: only the timer can bring the file back, and it has a
        // second to do so.
        const bool recreated =
            platform::runMainContextUntil([&] { return fs::exists(currentFile(logFolder)); }, 1s);
        out << recreated << "\n";
        RUVO_LOG("%s : in the recreated file");
        platform::Log::printLine("plain line in the recreated file");
        platform::runMainContextUntil([] { return false; }, 150ms);
        // The standard streams are on the log file by now, so the results need a file of their
        // own.
        writeWholeFile(report, out.str());
        return 0;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();

    std::istringstream lines(readWholeFile(report));
    std::string folderText, interval, recreated;
    std::getline(lines, folderText);
    std::getline(lines, interval);
    std::getline(lines, recreated);
    EXPECT_EQ(folderText, (home / "data/Logs/RuvoTessro/RuvoPellar/").string());
    EXPECT_EQ(interval, "100");
    EXPECT_EQ(recreated, "1");

    // The message about the created folder is logged before the streams move, so it belongs in the
    // original standard error and must be absent from the log file.
    const std::string before = readWholeFile(originalStderr);
    EXPECT_NE(before.find("] LogHandler::createRuvoPellarLogFolder Ruvo Pellar Log Folder "
                          "Created...\n"),
              std::string::npos)
        << before;
    const std::string log = readWholeFile(currentFile(logFolder));
    EXPECT_EQ(log.find("Folder Created"), std::string::npos) << log;
    // This line went into the first file and disappeared with it.
    EXPECT_EQ(log.find("in the first file"), std::string::npos) << log;
    EXPECT_NE(log.find(" : in the recreated file\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nplain line in the recreated file\n"), std::string::npos) << log;
}

TEST(LogHandler, aFolderThatCannotBeCreatedDoesNotStopStartUp) {
    TempFolder home;
    // A file where the data folder should be: nothing can be created below it.
    writeWholeFile(home / "data", "not a folder");
    const auto originalStderr = home / "stderr";
    const ChildExit child = runInForkedChild([&] {
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        captureOriginalStderr(originalStderr);
        platform::FileManager files;
        LogHandler handler(files);
        handler.createRuvoPellarLogFolder();
        // Leaves time for about two ticks that have no folder to write to, before the next line
        // tests the streams.
        platform::runMainContextUntil([] { return false; }, 250ms);
        platform::Log::write("still logging");
        // A folder that cannot be created is only reported, and the timer must be there all the
        // same.
        return handler.loggingTimer() != nullptr ? 0 : 1;
    });
    ASSERT_TRUE(child.succeeded()) << "no timer: " << child.describe();
    const std::string text = readWholeFile(originalStderr);
    EXPECT_NE(text.find("] LogHandler::createRuvoPellarLogFolder Failed to Create Ruvo Pellar Log "
                        "Folder... Could not create the folder"),
              std::string::npos)
        << text;
    // The streams stay usable where they were instead of being closed.
    EXPECT_NE(text.find("] still logging\n"), std::string::npos) << text;
}

// A file manager that fails in the ways the real one cannot be made to.
class ThrowingFileManager : public platform::FileManager {
public:
    // How many of the next size queries throw. It is mutable because the query is a const method.
    mutable std::atomic<int> sizeQueriesToFail{0};
    std::atomic<bool> failCreate{false};

    std::optional<std::uintmax_t> fileSizeAtPath(const fs::path& path) const override {
        // fetch_sub returns the value before the subtraction: set to 1, the first call sees 1 and
        // throws, the second sees 0 and passes. Later calls push it below zero, which passes too.
        if (sizeQueriesToFail.fetch_sub(1) > 0) {
            throw std::runtime_error("size query exploded");
        }
        return FileManager::fileSizeAtPath(path);
    }
    // Throws instead of returning a failed Status, so the caller's exception handling is reached
    // and not its ordinary error branch.
    platform::Status createDirectoryAtPath(const fs::path& path, bool intermediate) override {
        if (failCreate) {
            throw std::runtime_error("folder creation exploded");
        }
        return FileManager::createDirectoryAtPath(path, intermediate);
    }
};

TEST(LogHandler, aThrowingTickLogsTheBannerAndTheNextTickStartsOver) {
    TempFolder folder;
    const ChildExit child = runInForkedChild([&] {
        ThrowingFileManager files;
        LogHandler handler(files);
        handler.setRuvoPellarLogFolder(folder.path().string());
        appendToFile(currentFile(folder.path()), filler("big", LogHandler::kMaxLogFileSize + 1));
        files.sizeQueriesToFail = 1;
        // The streams are already on the oversized file when the size query throws, so the banner
        // is appended there and the next tick carries it into the archive.
        handler.loggingFile(nullptr);
        const int countAfterFailure = handler.logFileNameCount();
        handler.loggingFile(nullptr);
        return countAfterFailure * 10 + handler.logFileNameCount();
    });
    ASSERT_TRUE(child.exited) << child.describe();
    // The failing tick leaves the count at 0 and the next one makes it 1: 0 * 10 + 1 = 1. A
    // rotation during the failing tick would show in the tens.
    EXPECT_EQ(child.code, 1) << "counts after the failing and the next tick, as tens and ones";
    EXPECT_EQ(firstLine(archive(folder.path(), 0)), "big");
    const std::string log = readWholeFile(currentFile(folder.path()));
    EXPECT_EQ(log, "") << "the banner went into the rotated file, not after the truncation";
    const std::string archived = readWholeFile(archive(folder.path(), 0));
    EXPECT_NE(archived.find("] LogHandler::loggingFile : ************************ EXCEPTION "
                            "************************ \n Description :  size query exploded // "
                            "Call Stack Symbol : "),
              std::string::npos);
}

TEST(LogHandler, aThrowingStartLogsTheBannerAndReturns) {
    TempFolder home;
    const auto originalStderr = home / "stderr";
    const ChildExit child = runInForkedChild([&] {
        // The data folder exists this time, so only the thrown exception can stop the start.
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        captureOriginalStderr(originalStderr);
        ThrowingFileManager files;
        files.failCreate = true;
        LogHandler handler(files);
        handler.createRuvoPellarLogFolder();
        // Unlike a failed Status, an exception ends the start before a timer exists.
        return handler.loggingTimer() == nullptr ? 0 : 1;
    });
    ASSERT_TRUE(child.succeeded()) << child.describe();
    EXPECT_NE(readWholeFile(originalStderr)
                  .find("] LogHandler::createRuvoPellarLogFolder : ************************ "
                        "EXCEPTION ************************ \n Description :  folder creation "
                        "exploded // "),
              std::string::npos)
        << readWholeFile(originalStderr);
}

// Lines of about 100 bytes that name their writer and number, with a payload
// that follows from both, so torn or merged lines do not parse.
std::string lineBody(int writer, int number) {
    // Writer 1 with number 5 gives "w=1 n=5 " and then 40 + 12 % 20 = 52 times the letter g, the
    // sixth after a. The reader rebuilds the line from the two numbers and compares all of it.
    std::string body = "w=" + std::to_string(writer) + " n=" + std::to_string(number) + " ";
    body.append(40 + (writer * 7 + number) % 20, static_cast<char>('a' + (writer + number) % 26));
    return body;
}

TEST(LogHandler, concurrentWritersDuringRotationsLoseNoLine) {
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 4000;
    // The lines come in rounds, each ended by a tick once the writers are
    // done, while ticks run back to back during the round. However fast the
    // writers are, a rotation then takes at most what one round (about
    // 425 kB) adds to what the last tick left (at most 256 KiB).
    constexpr int kRounds = 4;
    TempFolder folder;
    const ChildExit child = runInForkedChild([&] {
        platform::FileManager files;
        LogHandler handler(files);
        handler.setRuvoPellarLogFolder(folder.path().string());
        handler.loggingFile(nullptr);
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> running{kWriters};
            std::vector<std::thread> writers;
            for (int w = 0; w < kWriters; ++w) {
                // `w` is copied because the loop goes on changing it. The rest is captured by
                // reference, so the threads have to be joined before the round's variables go out
                // of scope.
                writers.emplace_back([&, w] {
                    // The rounds divide the numbers without gap or overlap: round 2 writes 2000 to
                    // 2999.
                    const int first = round * kLinesEach / kRounds;
                    for (int n = first; n < first + kLinesEach / kRounds; ++n) {
                        platform::Log::write(lineBody(w, n));
                    }
                    // Counted down only after the writer's last line, so at zero all lines of the
                    // round have been written.
                    --running;
                });
            }
            // The ticks all come from this thread; only the log writes are concurrent with them.
            while (running > 0) {
                handler.loggingFile(nullptr);
                std::this_thread::yield();
            }
            for (auto& writer : writers) {
                writer.join();
            }
            handler.loggingFile(nullptr);
        }
        return handler.logFileNameCount();
    });
    ASSERT_TRUE(child.exited) << child.describe();
    const int rotations = child.code;
    // About 1.7 MB of lines: enough for several rotations, too few to lose
    // the oldest archive.
    ASSERT_GE(rotations, 3);
    // The count stops at 10, so only below that does it equal the number of archives, which the
    // loop below relies on to find every file.
    ASSERT_LT(rotations, 10);

    std::map<std::string, int> seen;
    int torn = 0;
    std::vector<fs::path> files = {currentFile(folder.path())};
    for (int i = 0; i < rotations; ++i) {
        files.push_back(archive(folder.path(), i));
    }
    EXPECT_FALSE(fs::exists(archive(folder.path(), rotations)));
    for (const fs::path& file : files) {
        std::istringstream in(readWholeFile(file));
        for (std::string line; std::getline(in, line);) {
            // Skips the prefix that the log puts before each line. The comparison starts two
            // characters later, at "w=", and runs to the end of the line, so a cut tail or a
            // merged line counts as torn.
            const std::size_t start = line.find("] w=");
            int writer = -1;
            int number = -1;
            if (start == std::string::npos ||
                std::sscanf(line.c_str() + start, "] w=%d n=%d", &writer, &number) != 2 ||
                line.compare(start + 2, std::string::npos, lineBody(writer, number)) != 0) {
                // Only the first three torn lines are printed, but all of them are counted.
                if (++torn <= 3) {
                    ADD_FAILURE() << file.filename() << ": torn line: " << line;
                }
                continue;
            }
            ++seen[std::to_string(writer) + "/" + std::to_string(number)];
        }
    }
    EXPECT_EQ(torn, 0);
    // 4 * 4000 = 16000 different pairs of writer and number; a lost line makes the map smaller.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLinesEach));
    int duplicates = 0;
    // The size of the map cannot show a line that was kept twice, for instance in both an archive
    // and the current file, so the counts are checked separately.
    for (const auto& [key, count] : seen) {
        duplicates += count != 1;
    }
    EXPECT_EQ(duplicates, 0);
}

}  // namespace
