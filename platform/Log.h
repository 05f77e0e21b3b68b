#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Format.h"

namespace platform {

// The process's one logging call. Every line is written whole, with the date
// and time, the process name and the process and thread ids in front, to the
// standard error stream, under the lock that the log handler also takes while
// it re-points the standard streams. Writers therefore never interleave, and
// no line goes into a stream while it is being reopened.
class Log {
public:
    // "2026-12-18 11:04:52.123 ruvo-tessro-pellar[1234:1240] <message>\n" on stderr.
    static void write(std::string_view message);

    // A plain line ("<text>\n") on the standard output, for the window, bridge
    // and monitor code, under the same lock.
    static void printLine(std::string_view text);

    // Runs `body` while holding the streams' lock. The log handler re-points
    // and rotates the streams inside it. Lines that `body` itself logs are
    // written at once, not deadlocked.
    static void withStreamsLocked(const std::function<void()>& body);

    // Points standard input, output and error, in that order, at `path`
    // (opened "a+", created when missing), each output fully buffered. Call it
    // only inside withStreamsLocked. When the file cannot be opened the
    // streams stay where they were, flushed, and the result is false.
    static bool reopenStandardStreams(const std::filesystem::path& path);

    // Keeps the streams on `path` as reopenStandardStreams does, for a tick
    // that runs ten times a second: when all three still write to the file
    // at the path, the one they were last reopened on, and neither output
    // has failed, it only flushes them; otherwise it reopens them. Call it
    // only inside withStreamsLocked.
    static bool followStandardStreams(const std::filesystem::path& path);

    // Moves what the log file at `path` holds into `destination`, which must
    // not exist yet and gets the log file's mode, and empties the log file.
    // Writers go on while the bulk is copied; only what they wrote meanwhile
    // is copied under the streams' lock, with the emptying, so every line
    // ends up in exactly one of the two files. A copy that fails is removed
    // and the log file is emptied all the same. Call it outside
    // withStreamsLocked, or the writers wait for the whole copy.
    static void archiveLogFile(const std::filesystem::path& path,
                               const std::filesystem::path& destination);

    // Writes out what the standard streams hold now. The log handler's
    // timer flushes them a few times a second, but not while the main
    // thread waits: a caller about to block it (a synchronous request)
    // flushes first, so its lines are in the file even if the process is
    // ended meanwhile.
    static void flush();

    // The qualified routine name ("Utils::parseCommandLineArgs") from the
    // compiler's __PRETTY_FUNCTION__ text.
    static std::string routineName(std::string_view prettyFunction);

    // "<routine> : ************************ EXCEPTION ************************ \n
    // Description :  <description> // Call Stack Symbol : <callStack>"
    static std::string exceptionBanner(std::string_view routine,
                                       const std::optional<std::string>& description,
                                       const std::optional<std::string>& callStack);
    // The shorter form of the data-centre lookups:
    // "************ EXCEPTION ************ <routine> : <description> : <callStack>"
    static std::string plainExceptionBanner(std::string_view routine,
                                            const std::optional<std::string>& description,
                                            const std::optional<std::string>& callStack);

    // Log the banner for `exception` with the call stack at the catch site,
    // and flush the streams, since an exception is often the last thing a
    // failing process says. Without an exception argument: the exception
    // being handled, of any type.
    static void writeException(std::string_view routine, const std::exception& exception);
    static void writeException(std::string_view routine);
    static void writePlainException(std::string_view routine, const std::exception& exception);
    static void writePlainException(std::string_view routine);

    // Inside a catch block: the description of the exception being handled
    // (its what() for a std::exception, "unknown exception" otherwise).
    static std::optional<std::string> currentExceptionDescription();

    // The calling thread's stack as one symbol per line; absent when the
    // platform cannot tell.
    static std::optional<std::string> callStackSymbols();
};

// The one mask for secrets in log lines: deployment tokens, session keys,
// session digests and proxy passwords. An absent value still prints as
// "(null)" and an empty one as empty, so a reader can tell whether one was set.
inline constexpr std::string_view kRedactionMask = "<redacted>";

std::optional<std::string> redacted(const std::optional<std::string>& secret);

// `text` with every occurrence of `secret` (and of its percent-encoded form)
// replaced by the mask, for lines that carry a secret inside a larger value
// such as an address.
std::string redactedWithin(std::string_view text, const std::optional<std::string>& secret);

}  // namespace platform

// Logs a line whose format's first "%s" receives the calling routine's
// qualified name, as every class-based component's lines do.
#define RUVO_LOG(fmt, ...)                     \
    ::platform::Log::write(::platform::format( \
        fmt, {::platform::Log::routineName(__PRETTY_FUNCTION__) __VA_OPT__(, ) __VA_ARGS__}))

// Inside a catch block: logs the exception banner with the calling routine's
// name, for the caught std::exception given, or with no argument for the
// exception being handled (in "catch (...)").
#define RUVO_LOG_EXCEPTION(...)                                                       \
    ::platform::Log::writeException(::platform::Log::routineName(__PRETTY_FUNCTION__) \
                                        __VA_OPT__(, ) __VA_ARGS__)

// The same with the shorter banner of the data-centre lookups.
#define RUVO_LOG_PLAIN_EXCEPTION(...)                                                      \
    ::platform::Log::writePlainException(::platform::Log::routineName(__PRETTY_FUNCTION__) \
                                             __VA_OPT__(, ) __VA_ARGS__)
