/*
 * Reads the table of organisations from JSON in one go and then answers lookups from memory by
 * linear search. One bad entry fails the whole load, so a caller gets either the complete table or
 * a reason.
 */
#include "Organisations.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace standin {

std::optional<Organisations> Organisations::load(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    try {
        const auto document = nlohmann::json::parse(file);
        std::vector<Organisation> organisations;
        for (const auto& entry : document.at("organisations")) {
            Organisation organisation;
            organisation.name = entry.value("name", "");
            // at throws when the token is missing, whereas value falls back to a default for the
            // optional members. A member of the wrong type throws in both cases and ends in the
            // catch below.
            organisation.pellarToken = entry.at("pellar_token").get<std::string>();
            organisation.serviceDomain = entry.value("service_domain", "");
            organisation.serviceDomainIsRequestHost =
                entry.value("service_domain_is_request_host", false);
            if (organisation.pellarToken.empty()) {
                error = path + ": an organisation has an empty pellar_token";
                return std::nullopt;
            }
            organisations.push_back(std::move(organisation));
        }
        return Organisations(std::move(organisations));
    } catch (const nlohmann::json::exception& e) {
        error = path + ": " + e.what();
        return std::nullopt;
    }
}

const Organisation* Organisations::findByToken(std::string_view token) const {
    const auto found = std::find_if(
        organisations_.begin(), organisations_.end(),
        [&](const Organisation& organisation) { return organisation.pellarToken == token; });
    // The pointer leads into the table's own vector, so it must not outlive the table.
    return found == organisations_.end() ? nullptr : &*found;
}

std::vector<std::string> Organisations::customDomains() const {
    std::vector<std::string> domains;
    for (const auto& organisation : organisations_) {
        // Domains compare exactly, so two spellings that differ in case both stay.
        if (!organisation.serviceDomain.empty() &&
            std::find(domains.begin(), domains.end(), organisation.serviceDomain) ==
                domains.end()) {
            domains.push_back(organisation.serviceDomain);
        }
    }
    return domains;
}

}  // namespace standin
