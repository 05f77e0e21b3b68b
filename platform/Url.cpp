#include "Url.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform {

namespace {

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // GLib takes a NUL-terminated text: an embedded NUL would cut the address
    // short and let the part after it pass unseen.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string address(text);
    std::unique_ptr<GUri, GUriUnref> uri(g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri) {
        return std::nullopt;
    }
    Url url;
    url.scheme = lowerCase(g_uri_get_scheme(uri.get()));
    if (const char* host = g_uri_get_host(uri.get())) {
        url.host = lowerCase(host);
    }
    if (const int port = g_uri_get_port(uri.get()); port >= 0) {
        url.port = port;
    } else if (url.scheme == "https") {
        url.port = 443;
    } else if (url.scheme == "http") {
        url.port = 80;
    }
    url.path = g_uri_get_path(uri.get());
    return url;
}

std::string Url::origin() const {
    if (host.empty()) {
        return scheme == "file" ? "file://" + path : scheme + ":";
    }
    // An IPv6 literal keeps its brackets, so the port stays readable.
    std::string text =
        scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    const bool defaultPort = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (port && !defaultPort) {
        text += ":" + std::to_string(*port);
    }
    return text;
}

std::optional<std::filesystem::path> Url::localPath() const {
    if (scheme != "file" || path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    // A file address with a host names a file on another machine.
    if (!host.empty() && host != "localhost") {
        return std::nullopt;
    }
    return std::filesystem::path(path);
}

}  // namespace platform
