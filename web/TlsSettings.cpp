#include "TlsSettings.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace TlsSettings {

namespace {

// The library's reader takes lines this long; a longer one is read in
// pieces, each a line of its own.
constexpr std::size_t kLongestLine = 2000;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Where the reader stops looking for one of `stops`: at the first of them,
// or where a comment begins after a blank (";" or "#"; the reader takes at
// least ";", so counting both here never accepts a line it refuses).
std::size_t stopOrComment(std::string_view text, std::string_view stops) {
    bool afterBlank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (stops.find(text[i]) != std::string_view::npos ||
            (afterBlank && (text[i] == ';' || text[i] == '#'))) {
            return i;
        }
        afterBlank = isBlank(text[i]);
    }
    return text.size();
}

struct Entry {
    std::string name;
    std::string value;
};

// A key line's name and value as the reader gives them to the library;
// absent for a line that is not one.
std::optional<Entry> entryOf(std::string_view content) {
    const std::size_t at = stopOrComment(content, "=:");
    if (at == content.size() || (content[at] != '=' && content[at] != ':')) {
        return std::nullopt;
    }
    std::string_view value = content.substr(at + 1);
    value = value.substr(0, stopOrComment(value, ""));
    return Entry{lowered(trimmed(content.substr(0, at))), lowered(trimmed(value))};
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::string> layered(std::string_view administrators, std::string_view floor) {
    if (administrators.size() > kMaximumBytes ||
        administrators.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string result;
    result.reserve(administrators.size() + floor.size() + 2);
    // A value may go on over the following indented lines until the next
    // section.
    bool afterEntry = false;
    bool first = true;
    for (std::string_view line : linesOf(administrators)) {
        if (line.size() > kLongestLine) {
            return std::nullopt;
        }
        std::string_view read = line;
        if (first && read.starts_with(kByteOrderMark)) {
            read.remove_prefix(kByteOrderMark.size());
        }
        first = false;
        const std::string_view content = trimmed(read);
        const bool indented = !content.empty() && content.data() != read.data();
        if (content.empty() || content.front() == ';' || content.front() == '#') {
            // Blank or a comment.
        } else if (afterEntry && indented) {
            return std::nullopt;
        } else if (content.front() == '[') {
            const std::size_t close = stopOrComment(content.substr(1), "]");
            if (close == content.size() - 1 || content[close + 1] != ']') {
                return std::nullopt;
            }
            afterEntry = false;
        } else if (const auto entry = entryOf(content)) {
            afterEntry = !entry->name.empty();
            // Any mode but the default one counts as allowlist mode, in
            // which the floor's lines are not allowed.
            if (entry->name == "override-mode" && entry->value != "blocklist") {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        result.append(line);
        result.push_back('\n');
    }
    if (!result.empty()) {
        result.push_back('\n');
    }
    result.append(floor);
    if (!result.empty() && result.back() != '\n') {
        result.push_back('\n');
    }
    return result;
}

}  // namespace TlsSettings
