#pragma once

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
    // and rotates the streams inside it.
    static void withStreamsLocked(const std::function<void()>& body);

    // The qualified routine name ("Utils::parseCommandLineArgs") from the
    // compiler's __PRETTY_FUNCTION__ text.
    static std::string routineName(std::string_view prettyFunction);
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
#define RUVO_LOG(fmt, ...)                                                               \
    ::platform::Log::write(::platform::format(                                           \
        fmt, {::platform::Log::routineName(__PRETTY_FUNCTION__) __VA_OPT__(, ) __VA_ARGS__}))
