/*
 * Identifies a process by its id, start time and boot, and turns that identity into text and back.
 * Lookups read /proc afresh each time, apart from the boot id, which is read once and kept. A
 * stored identity is checked by building the current one for the same id and comparing all three
 * parts. Missing or malformed input gives an absent result rather than a partial identity.
 */
#include "ProcessIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "FileIo.h"

namespace platform {

namespace {

// Both files are a few hundred bytes at most; more is not what the kernel
// writes.
constexpr std::size_t kMaxProcFileSize = 4096;

std::optional<std::string> readProcFile(const std::string& path) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    auto text = readToEnd(file.get(), kMaxProcFileSize);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

std::optional<std::string> bootId() {
    // The boot id cannot change while this process lives, so the first result serves all later
    // calls, an absent one included. Initialisation of a local static is thread-safe.
    static const std::optional<std::string> id = []() -> std::optional<std::string> {
        auto text = readProcFile("/proc/sys/kernel/random/boot_id");
        if (!text) {
            return std::nullopt;
        }
        std::string digits;
        for (const char c : *text) {
            // Dropping everything but hex digits removes the final newline and also the dashes,
            // which identityText needs as its own separators.
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        if (digits.empty()) {
            return std::nullopt;
        }
        return digits;
    }();
    return id;
}

// Accepts the text only when the number uses all of it: "12x", an empty text, a leading blank and
// a value too large for the type all give nothing.
template <class Number>
std::optional<Number> numberFrom(std::string_view text) {
    Number value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

struct StatFields {
    char state = '?';
    unsigned long long startTime = 0;
};

// The command name, field 2, is in parentheses and may itself hold blanks
// and parentheses: the fields after it start after the last ")".
std::optional<StatFields> readStat(pid_t pid) {
    const auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return std::nullopt;
    }
    const auto close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // The fields are views into `text`, which therefore has to outlive them.
    std::vector<std::string_view> fields;
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        // The last field may have no blank after it; find_first_of then returns npos, and the
        // minimum turns that into the remaining length.
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // fields[0] is field 3 (the state), so field 22 is fields[19].
    if (fields.size() < 20 || fields[0].size() != 1) {
        return std::nullopt;
    }
    const auto start = numberFrom<unsigned long long>(fields[19]);
    if (!start) {
        return std::nullopt;
    }
    return StatFields{fields[0].front(), *start};
}

}  // namespace

std::optional<ProcessIdentity> processIdentityOf(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto boot = bootId();
    const auto stat = readStat(pid);
    // A zombie still has its /proc entry and its start time, so only the state shows that it has
    // ended.
    if (!boot || !stat || stat->state == 'Z' || stat->state == 'X') {
        return std::nullopt;
    }
    return ProcessIdentity{pid, stat->startTime, *boot};
}

std::optional<ProcessIdentity> currentProcessIdentity() {
    return processIdentityOf(getpid());
}

bool processIsRunning(const ProcessIdentity& process) {
    // If the id has been reused, the new process has another start time, and after a reboot the
    // boot id differs; both make the comparison fail.
    const auto now = processIdentityOf(process.pid);
    return now && *now == process;
}

std::string identityText(const ProcessIdentity& process) {
    return std::to_string(process.pid) + "-" + std::to_string(process.startTime) + "-" +
           process.bootId;
}

std::optional<ProcessIdentity> parseIdentityText(std::string_view text) {
    // For "812-99731-0ab1" the dashes are at 3 and 9: the id is 812, the start time is the five
    // characters from 4, 99731, and the rest is the boot id.
    const auto first = text.find('-');
    const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto pid = numberFrom<pid_t>(text.substr(0, first));
    const auto start = numberFrom<unsigned long long>(text.substr(first + 1, second - first - 1));
    const std::string_view boot = text.substr(second + 1);
    // Only lower-case digits pass, the form bootId produces. A further dash is not a hex digit, so
    // a text with extra parts is refused here.
    const bool hex = !boot.empty() && std::all_of(boot.begin(), boot.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!pid || *pid <= 0 || !start || !hex) {
        return std::nullopt;
    }
    return ProcessIdentity{*pid, *start, std::string(boot)};
}

}  // namespace platform
