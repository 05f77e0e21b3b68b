#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The TLS library's system-wide settings file for the web view's network
// process: the administrator's own settings with the application's floor
// (the bundle's file, an [overrides] section of disabled-version lines) laid
// over them.
namespace TlsSettings {

// Larger than any real settings file.
inline constexpr std::size_t kMaximumBytes = 1 << 20;

// The text of the settings file to use: `administrators`, the file the
// library would read without us, with `floor` appended. Absent when the
// administrator's text cannot be layered soundly: allowlist mode (the floor's
// disabled-version lines are not allowed there, and an allowlist binds only
// the default priorities, not the explicit ones the web engine's TLS backend
// asks for), a line the library's reader rejects (it then ignores the whole
// file, the appended floor with it), a value continued on an indented line,
// a line longer than that reader takes, a NUL, or more than kMaximumBytes.
// The floor alone is then in force.
std::optional<std::string> layered(std::string_view administrators, std::string_view floor);

}  // namespace TlsSettings
