/*
 * Changes the environment of the whole process, so programs started afterwards inherit it without
 * these variables.
 */
#include "ProxyEnvironment.h"

#include <cstdlib>
#include <initializer_list>

void clearProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
}
