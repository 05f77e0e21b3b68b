#include "ProxyResolver.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include "GLibHolders.h"

namespace platform {

// What GIO's default resolver answers, measured on Debian 12 (GLib 2.74,
// glib-networking 2.74):
//
// - Without glib-networking only GLib's dummy resolver exists. It claims to be
//   supported, yet answers "direct://" for every address and ignores the
//   environment, so it is recognised by its type and libcurl then applies the
//   environment variables itself.
// - With glib-networking outside GNOME, the libproxy resolver answers. It
//   follows http_proxy, https_proxy (also in capitals) and no_proxy, so
//   "https://host/" maps to https_proxy, "http://host/" to http_proxy, and
//   hosts in no_proxy to "direct://". It does not read all_proxy, and
//   GSETTINGS_BACKEND=memory changes nothing.
// - With XDG_CURRENT_DESKTOP=GNOME the GNOME resolver answers from the
//   org.gnome.system.proxy settings and ignores the environment: mode "none"
//   gives "direct://" even with http_proxy set; mode "manual" gives
//   "http://host:port" for the http and https hosts, or, for a SOCKS host
//   alone, "socks5://", "socks4a://" and "socks4://" in that order; addresses
//   in ignore-hosts give "direct://". With GSETTINGS_BACKEND=memory those
//   settings can be written within the process before the first lookup;
//   with GSETTINGS_BACKEND=keyfile they are read from
//   $XDG_CONFIG_HOME/glib-2.0/settings/keyfile.
// - The resolver is chosen once per process, at the first lookup.
namespace {

struct StrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};

bool isDummy(GProxyResolver* resolver) {
    GIOExtensionPoint* point = g_io_extension_point_lookup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
    GIOExtension* dummy =
        point != nullptr ? g_io_extension_point_get_extension_by_name(point, "dummy") : nullptr;
    if (dummy != nullptr) {
        return G_OBJECT_TYPE(resolver) == g_io_extension_get_type(dummy);
    }
    return g_strcmp0(G_OBJECT_TYPE_NAME(resolver), "GDummyProxyResolver") == 0;
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

std::optional<std::string> ProxyResolver::curlProxyFor(std::string_view gioProxy) {
    const auto separator = gioProxy.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string scheme = lowercase(gioProxy.substr(0, separator));
    const std::string_view rest = gioProxy.substr(separator);
    if (scheme == "direct") {
        return std::string();
    }
    if (rest.size() <= 3) {
        return std::nullopt;
    }
    // SOCKS5 through libcurl's "socks5h", so that the proxy resolves the
    // server's name: the client may not be able to resolve it at all.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSchemes{{
        {"http", "http"},
        {"https", "https"},
        {"socks4", "socks4"},
        {"socks4a", "socks4a"},
        {"socks5", "socks5h"},
    }};
    for (const auto& [gio, curl] : kSchemes) {
        if (scheme == gio) {
            return std::string(curl) + std::string(rest);
        }
    }
    return std::nullopt;
}

ProxyRoute ProxyResolver::routeFromAnswer(const std::vector<std::string>& gioProxies) {
    for (const auto& entry : gioProxies) {
        if (auto proxy = curlProxyFor(entry)) {
            if (proxy->empty()) {
                return {ProxyRoute::Kind::Direct, {}};
            }
            return {ProxyRoute::Kind::Proxy, std::move(*proxy)};
        }
    }
    // Only kinds of proxy that libcurl cannot speak: trying the server
    // directly is the one way left that may still work.
    return {ProxyRoute::Kind::Direct, {}};
}

void ProxyResolver::prepare() {
    static_cast<void>(g_proxy_resolver_get_default());
}

ProxyRoute ProxyResolver::routeFor(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (resolver == nullptr || !g_proxy_resolver_is_supported(resolver) || isDummy(resolver)) {
        return {ProxyRoute::Kind::Environment, {}};
    }
    GError* rawError = nullptr;
    std::unique_ptr<gchar*, StrvFree> answer(
        g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &rawError));
    GErrorHolder error(rawError);
    if (!answer) {
        // A resolver that cannot answer (a PAC file that fails, for one) says
        // nothing about this address; the environment is the best guess left.
        return {ProxyRoute::Kind::Environment, {}};
    }
    std::vector<std::string> proxies;
    for (gchar** entry = answer.get(); *entry != nullptr; ++entry) {
        proxies.emplace_back(*entry);
    }
    return routeFromAnswer(proxies);
}

}  // namespace platform
