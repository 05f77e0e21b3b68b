// Throughput of the logging call while the log handler's 0.1-second tick
// reopens and rotates the streams, against plain fprintf into one file with
// no tick, plus the CPU cost of one tick.
//
// log_bench [--lines N] [--threads T] [--runs R]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileManager.h"
#include "Log.h"
#include "LogHandler.h"
#include "MainContext.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the same set of writer threads twice per run, first into one plain file and then through
// the logging call while the main context runs on the calling thread, and afterwards reads the log
// files back to see whether the lines survived. Message text is built from writer and line number
// alone, which is what lets the check rebuild and compare it. Rates are reduced to medians, single
// ticks are then measured by direct calls, and torn, lost or duplicated lines make the exit status
// 1. The report stream must be opened before the first log handler is made.
struct Options {
    int lines = 200000;
    int threads = 8;
    int runs = 5;
};

// Reads name and value in pairs; an unknown name is skipped together with its value. A value that
// is not a number becomes 0, which the lower bounds below raise.
Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--lines") {
            options.lines = value;
        } else if (name == "--threads") {
            options.threads = value;
        } else if (name == "--runs") {
            options.runs = value;
        }
    }
    options.threads = std::max(options.threads, 1);
    // Rounds down to a multiple of the thread count, so the division per thread leaves no
    // remainder, with at least one line per thread: 200,001 lines on 8 threads become 200,000, and
    // 5 lines become 8. The thread count must be raised to 1 first, as it is the divisor.
    options.lines = std::max(options.lines / options.threads * options.threads, options.threads);
    options.runs = std::max(options.runs, 1);
    return options;
}

// The streams are re-pointed at the log file, so results go to a copy of the
// standard output taken before.
FILE* gReport = nullptr;

// About 50 bytes of message; with the call's prefix a line is about 100.
int fillMessage(char* buffer, std::size_t size, int writer, int number) {
    // Writers and checkLines both go through here, so a change of the format reaches both. The
    // "w=" and "n=" parts must still match what checkLines scans for.
    return std::snprintf(buffer, size, "bench w=%d n=%07d payload-abcdefghijklmnopqrstuvwx", writer,
                         number);
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Counts the calling thread alone, so time spent asleep or in other threads does not show. The
// result is in microseconds: 1 s and 500 ns give 1,000,000.5.
double threadCpuMicros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

fs::path makeScratchFolder() {
    // mkdtemp writes the chosen name into this string, so after success the pattern itself is the
    // folder's path.
    std::string pattern = (fs::temp_directory_path() / "ruvo-log-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// Starts the writers, lets them all go at once and returns the time until whileRunning comes back.
// The write call is a template parameter because it runs once per line, where an indirect call
// would add to the figure; whileRunning is called once. It should return when the counter reaches
// 0, since its return ends the measurement.
template <class Write>
Clock::duration runWriters(const Options& options, const Write& write,
                           const std::function<void(const std::atomic<int>&)>& whileRunning) {
    const int perThread = options.lines / options.threads;
    std::atomic<bool> go{false};
    std::atomic<int> running{options.threads};
    std::vector<std::thread> threads;
    for (int w = 0; w < options.threads; ++w) {
        // The writer's number is captured by value because the loop goes on changing it. The
        // references stay valid because the threads are joined before this function returns.
        threads.emplace_back([&, w] {
            // Holds the writers back until all threads exist, which keeps thread creation out of
            // the time.
            while (!go.load()) {
                std::this_thread::yield();
            }
            char message[128];
            for (int n = 0; n < perThread; ++n) {
                fillMessage(message, sizeof message, w, n);
                write(message);
            }
            // Counted down after the writer's last line, so 0 means that all write calls have
            // returned.
            running.fetch_sub(1);
        });
    }
    const Clock::time_point start = Clock::now();
    go = true;
    whileRunning(running);
    // Taken before the joins, so the ending of the threads is not counted.
    const Clock::time_point end = Clock::now();
    for (auto& thread : threads) {
        thread.join();
    }
    return end - start;
}

Clock::duration runBaseline(const Options& options, const fs::path& folder) {
    FILE* file = std::fopen((folder / "baseline.log").c_str(), "a");
    char stamp[64];
    // The time stamp is formatted once for the whole run, so the baseline pays for the formatted
    // write and not for reading the clock.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000", &local);
    const pid_t pid = getpid();
    const Clock::duration elapsed = runWriters(
        options,
        [&](const char* message) {
            // The thread id is looked up once per thread, as the logging call does.
            thread_local const pid_t tid = gettid();
            std::fprintf(file, "%s %s[%d:%d] %s\n", stamp, program_invocation_short_name, pid, tid,
                         message);
        },
        [](const std::atomic<int>& running) {
            // Looks every 200 microseconds, so the end is noticed about that much late at worst,
            // plus what the scheduler adds.
            while (running.load() > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    // The writers have been joined by now, so none can still use the file. Flushing what is left
    // in the buffer falls outside the measured time.
    std::fclose(file);
    return elapsed;
}

// Counts of lines, except for the last field, which is the number of archive files found. A torn
// line's number is not recorded, so the gap it leaves can be counted as lost too.
struct Check {
    long torn = 0;
    long lost = 0;
    long duplicated = 0;
    long discardedByRotation = 0;
    int rotationsCounted = 0;
};

// Every writer's numbers must be unique and, apart from the oldest lines that
// rotation dropped with archive 10, run without gaps up to its last line.
Check checkLines(const Options& options, const fs::path& logFolder, int archiveCount) {
    Check check;
    check.rotationsCounted = archiveCount;
    std::map<int, std::set<int>> numbers;
    // The current file and the archives are read as one set. Their order does not matter, because
    // the numbers are collected per writer and sorted by the set.
    std::vector<fs::path> files = {logFolder / "ruvoPellar.log"};
    for (int i = 0; i < archiveCount; ++i) {
        files.push_back(logFolder / ("ruvoPellar" + std::to_string(i) + ".log"));
    }
    char expected[128];
    for (const fs::path& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // The closing bracket ends the call's prefix, whose length varies, so the message is
            // looked for from there. Lines without it, whatever they say, count as torn.
            const std::size_t start = line.find("] bench w=");
            int writer = -1;
            int number = -1;
            if (start == std::string::npos ||
                std::sscanf(line.c_str() + start, "] bench w=%d n=%d", &writer, &number) != 2) {
                ++check.torn;
                continue;
            }
            fillMessage(expected, sizeof expected, writer, number);
            // Skips the bracket and the space and compares up to the end of the line, so text
            // stuck on behind the message is caught as well as a cut one.
            if (line.compare(start + 2, std::string::npos, expected) != 0) {
                ++check.torn;
                continue;
            }
            if (!numbers[writer].insert(number).second) {
                ++check.duplicated;
            }
        }
    }
    const int perThread = options.lines / options.threads;
    for (int w = 0; w < options.threads; ++w) {
        const std::set<int>& seen = numbers[w];
        // Without any line there is no oldest number to start from, so the writer's whole share is
        // lost.
        if (seen.empty()) {
            check.lost += perThread;
            continue;
        }
        // Numbers start at 0, so the oldest one seen is also how many came before it. With 25,000
        // lines per writer, 1,000 as the oldest and 23,990 seen, 1,000 were dropped by rotation
        // and 24,000 - 23,990 = 10 are lost.
        const int oldest = *seen.begin();
        check.discardedByRotation += oldest;
        check.lost += (perThread - oldest) - static_cast<long>(seen.size());
    }
    return check;
}

// The time covers the writing alone; the final flush and the check come after it.
struct LoggedRun {
    Clock::duration elapsed{};
    Check check;
};

LoggedRun runLogged(const Options& options, const fs::path& folder) {
    // Set before the file manager and the handler exist, so neither can have looked up an earlier
    // run's folder.
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    platform::FileManager files;
    LogHandler handler(files);
    handler.createRuvoPellarLogFolder();
    LoggedRun run;
    run.elapsed = runWriters(
        options, [](const char* message) { platform::Log::write(message); },
        [](const std::atomic<int>& running) {
            // Runs the main context on this thread so that the handler's timer can fire while the
            // writers write. If the five minutes pass first, the measured time ends there, but the
            // writers are still joined.
            platform::runMainContextUntil([&] { return running.load() == 0; },
                                          std::chrono::minutes(5));
        });
    // Flush what the last tick did not see yet.
    handler.loggingFile(nullptr);
    const fs::path logFolder = handler.ruvoPellarLogFolder().value_or("");
    int archives = 0;
    // Counts upwards from archive 0 and stops at the first missing number. The highest archive
    // number is itself included.
    while (archives <= LogHandler::kMaxArchiveNumber &&
           fs::exists(logFolder / ("ruvoPellar" + std::to_string(archives) + ".log"))) {
        ++archives;
    }
    run.check = checkLines(options, logFolder, archives);
    return run;
}

// Calls the tick by hand and does not run the main context, so no timer tick falls between the
// measurements.
void measureTicks(const fs::path& folder) {
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    platform::FileManager files;
    LogHandler handler(files);
    handler.createRuvoPellarLogFolder();
    const fs::path current =
        fs::path(handler.ruvoPellarLogFolder().value_or("")) / "ruvoPellar.log";
    for (int i = 0; i < 50; ++i) {
        platform::Log::write("a line so that the tick has something to flush");
    }

    constexpr int kPlainTicks = 2000;
    double cpu = 0;
    for (int i = 0; i < kPlainTicks; ++i) {
        platform::Log::write("a line so that the tick has something to flush");
        // Taken after the write, so only the tick's own work is counted.
        const double before = threadCpuMicros();
        handler.loggingFile(nullptr);
        cpu += threadCpuMicros() - before;
    }
    std::fprintf(gReport, "tick CPU time, no rotation:       %8.1f us (mean of %d ticks)\n",
                 cpu / kPlainTicks, kPlainTicks);

    // With the count at 10 every rotation shifts ten archives and copies the
    // current file: the dearest tick there is.
    const std::string chunk(LogHandler::kMaxLogFileSize + 1, 'x');
    constexpr int kRotations = 30;
    double rotatingCpu = 0;
    double rotatingWall = 0;
    for (int i = 0; i < kRotations; ++i) {
        {
            // The inner block closes this stream before the tick, so the whole chunk is in the
            // file when the tick looks at it.
            std::ofstream out(current, std::ios::app | std::ios::binary);
            out << chunk;
        }
        const double before = threadCpuMicros();
        const Clock::time_point wallBefore = Clock::now();
        handler.loggingFile(nullptr);
        rotatingWall += seconds(Clock::now() - wallBefore) * 1e6;
        // The first rotations still fill up the archives and are left out of the CPU figure. The
        // wall time is summed over all of them.
        if (i >= LogHandler::kMaxArchiveNumber) {
            rotatingCpu += threadCpuMicros() - before;
        }
    }
    // Must agree with the condition in the loop: 30 rotations less 10 leave 20 in the mean.
    const int measured = kRotations - LogHandler::kMaxArchiveNumber;
    std::fprintf(gReport,
                 "tick CPU time, full rotation:     %8.1f us (mean of %d, ten archives shifted, "
                 "256 KiB copied; "
                 "wall %.1f us)\n",
                 rotatingCpu / measured, measured, rotatingWall / kRotations);
}

// Sorts a copy. With an even count the upper of the two middle values is taken: of four, the third
// smallest. At least one value is needed, which the lower bound on the runs ensures.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    // A duplicate descriptor keeps pointing at the original output after descriptor 1 is turned to
    // the log file.
    gReport = fdopen(dup(STDOUT_FILENO), "w");
    // Line buffering shows a result as soon as its run ends. It has to be set before the first
    // output to the stream.
    setvbuf(gReport, nullptr, _IOLBF, 0);
    const fs::path scratch = makeScratchFolder();

    std::fprintf(gReport, "%d threads, %d lines of about 100 bytes in total, %d runs each\n",
                 options.threads, options.lines, options.runs);
    std::vector<double> baseline;
    std::vector<double> logged;
    Check total;
    for (int run = 0; run < options.runs; ++run) {
        // A folder of its own keeps one run's archives out of the next run's check.
        const fs::path folder = scratch / ("run" + std::to_string(run));
        fs::create_directories(folder);
        // The two measurements take turns, so a slow change in the machine's load touches both
        // sides of the ratio.
        baseline.push_back(options.lines / seconds(runBaseline(options, folder)));
        const LoggedRun result = runLogged(options, folder);
        logged.push_back(options.lines / seconds(result.elapsed));
        total.torn += result.check.torn;
        total.lost += result.check.lost;
        total.duplicated += result.check.duplicated;
        total.discardedByRotation += result.check.discardedByRotation;
        // The largest count of a single run, while the line counts above are sums.
        total.rotationsCounted = std::max(total.rotationsCounted, result.check.rotationsCounted);
        std::fprintf(gReport,
                     "run %d: fprintf %10.0f lines/s   logging call + tick %10.0f lines/s   "
                     "(%.3f s, archives %d)\n",
                     run + 1, baseline.back(), logged.back(), seconds(result.elapsed),
                     result.check.rotationsCounted);
        // A sustained run writes hundreds of megabytes.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    const double baselineMedian = median(baseline);
    const double loggedMedian = median(logged);
    std::fprintf(gReport, "median fprintf, one file, no tick: %10.0f lines/s\n", baselineMedian);
    std::fprintf(gReport, "median logging call with tick:     %10.0f lines/s\n", loggedMedian);
    std::fprintf(gReport, "ratio:                             %10.2f (goal >= 0.80)\n",
                 loggedMedian / baselineMedian);
    std::fprintf(gReport,
                 "torn lines: %ld, lost lines: %ld, duplicated lines: %ld "
                 "(oldest lines dropped with archive 10 by design, all runs: %ld)\n",
                 total.torn, total.lost, total.duplicated, total.discardedByRotation);

    measureTicks(scratch / "ticks");

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    // Lines dropped by rotation are reported but do not fail the bench.
    return total.torn == 0 && total.lost == 0 && total.duplicated == 0 ? 0 : 1;
}
