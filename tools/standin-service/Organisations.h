#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

// One customer organisation of the service, known by its deployment token.
struct Organisation {
    std::string name;
    std::string pellarToken;
    // The custom domain the organisation's customers are sent to; empty when
    // it has none.
    std::string serviceDomain;
    // The organisation's custom domain is whichever data-centre host it is
    // asked on, so the answer names the request's own host.
    bool serviceDomainIsRequestHost = false;
};

class Organisations {
public:
    // Reads the table from a JSON file; absent, with the reason in `error`,
    // when the file is missing or malformed.
    static std::optional<Organisations> load(const std::string& path, std::string& error);

    const Organisation* findByToken(std::string_view token) const;

    // Every distinct custom domain of the table, in table order.
    std::vector<std::string> customDomains() const;

private:
    explicit Organisations(std::vector<Organisation> organisations)
        : organisations_(std::move(organisations)) {}

    std::vector<Organisation> organisations_;
};

}  // namespace standin
