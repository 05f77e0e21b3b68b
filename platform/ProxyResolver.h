#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How one request reaches its server.
struct ProxyRoute {
    enum class Kind {
        // Straight to the server, whatever the environment says.
        Direct,
        // Through `proxy`, a proxy address in libcurl's form.
        Proxy,
        // No desktop resolver is available: libcurl applies the usual
        // environment variables (http_proxy, https_proxy, no_proxy, ...).
        Environment,
    };

    Kind kind = Kind::Environment;
    std::string proxy;

    bool operator==(const ProxyRoute&) const = default;
};

// Asks GIO's default proxy resolver which proxy the desktop names for an
// address. That resolver follows the desktop's proxy settings and, where the
// desktop has none, the usual environment variables.
class ProxyResolver {
public:
    // Makes GIO's default proxy resolver now, on the calling thread. GIO
    // loads its modules and makes its settings backend once each, under
    // locks that a first route asked for on another thread and GTK's start
    // on the main thread take in opposite orders, so the two can wait for
    // each other for good. Called on the main thread before any other
    // thread asks for a route, it leaves both made.
    static void prepare();

    static ProxyRoute routeFor(const std::string& url);

    // One of GIO's proxy addresses in libcurl's form: "" for "direct://",
    // absent for a kind of proxy that libcurl cannot use.
    static std::optional<std::string> curlProxyFor(std::string_view gioProxy);

    // The first usable entry of GIO's answer, which lists the proxies in the
    // order they should be tried.
    static ProxyRoute routeFromAnswer(const std::vector<std::string>& gioProxies);
};

}  // namespace platform
