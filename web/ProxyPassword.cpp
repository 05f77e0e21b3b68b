#include "ProxyPassword.h"

std::optional<std::string> proxyPassword() {
    return std::nullopt;
}

void storeProxyPassword(const std::string&) {}
