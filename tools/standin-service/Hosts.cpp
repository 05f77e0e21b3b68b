/*
 * Builds one list of host names from the data centres, fixed development names and the
 * organisations' custom domains. Duplicates are dropped without regard to letter case, and since
 * custom domains come last, an earlier spelling is the one kept.
 */
#include "Hosts.h"

#include <algorithm>
#include <cctype>

#include "DataCentres.h"

namespace standin {

std::string untrustedHost() {
    return "untrusted." + DataCentres::developmentDomain();
}

std::string legacyTlsHost() {
    return "legacy-tls." + DataCentres::developmentDomain();
}

std::vector<std::string> worldHosts(const Organisations& organisations) {
    auto hosts = DataCentres::allHosts();
    const auto developmentDomain = DataCentres::developmentDomain();
    // "dev" and "myhost" are the developer codes the tests and examples use.
    hosts.push_back("dev." + developmentDomain);
    hosts.push_back("myhost." + developmentDomain);
    hosts.push_back(untrustedHost());
    hosts.push_back(legacyTlsHost());
    for (auto& domain : organisations.customDomains()) {
        hosts.push_back(std::move(domain));
    }
    // Compares each host with those kept so far, which preserves the order above.
    std::vector<std::string> distinct;
    for (auto& host : hosts) {
        const bool seen =
            std::any_of(distinct.begin(), distinct.end(),
                        [&](const std::string& known) { return sameHost(known, host); });
        if (!seen) {
            distinct.push_back(std::move(host));
        }
    }
    return distinct;
}

bool sameHost(std::string_view a, std::string_view b) {
    // With both ends given, equal is false for different lengths. The casts matter because tolower
    // is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace standin
