#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An absolute address split into the parts the application judges: where a
// message came from, which addresses may be handed to the desktop.
struct Url {
    // Lower case, as schemes compare.
    std::string scheme;
    // Lower case and percent-decoded; empty for addresses without one.
    std::string host;
    // The explicit port, or the scheme's default for http and https.
    std::optional<int> port;
    // Percent-decoded.
    std::string path;

    // Absent when the text is not an absolute address (RFC 3986, as GLib
    // parses it strictly).
    static std::optional<Url> parse(std::string_view text);

    // "scheme://host[:port]" for addresses with a host, "file://" and the
    // path for local files, "scheme:" for the rest, so a log line can say
    // where something came from without its query, which may carry a secret.
    std::string origin() const;

    // The local path a file address names; absent for other schemes.
    std::optional<std::filesystem::path> localPath() const;
};

}  // namespace platform
