#pragma once

// Unsets the proxy variables of the developer's shell (http_proxy, no_proxy
// and the rest, in both cases), so a test's requests to the stand-in or to
// loopback go straight there.
void clearProxyEnvironment();
