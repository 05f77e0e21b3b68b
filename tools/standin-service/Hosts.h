#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Organisations.h"

namespace standin {

// The developer host whose certificate comes from a CA outside the world's
// trust store, so clients can be shown to refuse it.
std::string untrustedHost();
// The developer host served only over TLS 1.0 and 1.1, on an address of its
// own, for clients that must refuse it.
std::string legacyTlsHost();

// Every host the test world maps to the stand-in: the data-centre hosts,
// a few developer machines under the local development domain, the untrusted
// host and every custom domain of the organisations table.
std::vector<std::string> worldHosts(const Organisations& organisations);

// Host names compare without regard to case.
bool sameHost(std::string_view a, std::string_view b);

}  // namespace standin
