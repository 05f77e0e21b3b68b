/*
 * Reads the system's name and version out of os-release text. fromFiles hands the text of the
 * first candidate it can read to parse, which takes it line by line, and nameAndVersion joins the
 * two resulting fields. An absent field and an empty one stay distinct until nameAndVersion, which
 * skips both.
 */
#include "SystemVersion.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace platform {

namespace {

constexpr const char* kDefaultName = "Linux";

std::string_view trimmed(std::string_view text) {
    // getline removes only the "\n", so "\r" is trimmed here to keep CRLF line ends out of the
    // values.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A value as os-release writes it: bare, or in single or double quotes, where
// double quotes allow backslash escapes of "\"", "\\", "$" and "`".
std::string unquoted(std::string_view value) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string text;
        const std::string_view inner = value.substr(1, value.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            // The backslash is dropped and the next character kept, whichever it is: a\$b gives
            // a$b. A backslash at the very end has nothing to escape and stays.
            if (inner[i] == '\\' && i + 1 < inner.size()) {
                ++i;
            }
            text.push_back(inner[i]);
        }
        return text;
    }
    return std::string(value);
}

}  // namespace

SystemVersion SystemVersion::parse(const std::string& osRelease) {
    SystemVersion version;
    // Held aside until every line is read, because the keys may come in any order.
    std::optional<std::string> buildId;
    std::optional<std::string> versionText;
    std::istringstream lines(osRelease);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        // Only the first "=" splits the line, so NAME=a=b gives the value a=b.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(text.substr(0, equals));
        const std::string value = unquoted(trimmed(text.substr(equals + 1)));
        if (key == "NAME") {
            version.productName = value;
        } else if (key == "VERSION_ID") {
            version.productVersion = value;
        } else if (key == "BUILD_ID") {
            buildId = value;
        } else if (key == "VERSION") {
            versionText = value;
        }
    }
    if (!version.productName) {
        version.productName = kDefaultName;
    }
    if (!version.productVersion) {
        // Only an absent VERSION_ID falls back; an empty one is kept, and an empty BUILD_ID
        // likewise hides VERSION.
        version.productVersion = buildId ? buildId : versionText;
    }
    return version;
}

std::string SystemVersion::nameAndVersion() const {
    std::string text;
    for (const auto& part : {productName, productVersion}) {
        if (part && !part->empty()) {
            // The blank is added only after earlier text: "Linux" and "6" give "Linux 6", "6"
            // alone stays "6".
            text += (text.empty() ? "" : " ") + *part;
        }
    }
    return text.empty() ? kDefaultName : text;
}

SystemVersion SystemVersion::fromFiles(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::ifstream in(candidate, std::ios::binary);
        if (!in) {
            continue;
        }
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (in.bad()) {
            continue;
        }
        return parse(text);
    }
    // Here the name stays absent too, whereas a readable but empty file gets "Linux" from parse.
    return {};
}

SystemVersion SystemVersion::current() {
    return fromFiles({"/etc/os-release", "/usr/lib/os-release"});
}

}  // namespace platform
