/*
 * Builds a table of codes and hosts from a list of regions and answers lookups from it. The region
 * labels yield the production and pre-release hosts, while the stage and lab entries are added by
 * name. A lookup scans the table and, when no entry matches, makes up a host under the development
 * domain, so resolving a code yields a name in either case.
 */
#include "DataCentres.h"

#include <algorithm>
#include <array>

#include "Log.h"

namespace {

struct Region {
    std::string_view code;
    // First label of the production host; the domain is the vendor's.
    std::string_view label;
};

constexpr std::array kRegions{
    Region{"com", "pellar"},   Region{"eu", "pellar-eu"},     Region{"in", "pellar-in"},
    Region{"jp", "pellar-jp"}, Region{"au", "pellar-au"},     Region{"cn", "pellar-cn"},
    Region{"uk", "pellar-uk"}, Region{"ca", "pellar-ca"},     Region{"sa", "pellar-sa"},
    Region{"ae", "pellar-ae"}, Region{"inec", "pellar-inec"}, Region{"sg", "pellar-sg"},
};

std::string productionHost(std::string_view label) {
    return std::string(label) + "." + RUVO_VENDOR_DOMAIN;
}

// Pre-release hosts are the region's production host with "pre" in front.
std::string preReleaseHost(std::string_view label) {
    return "pre" + productionHost(label);
}

// Lab hosts append "lab" to the first label of the region's production host.
std::string labHost(std::string_view label) {
    // The suffix goes in before the domain is added: "pellar-in" gives "pellar-inlab." and then
    // the vendor domain.
    return productionHost(std::string(label) + "lab");
}

struct Entry {
    std::string code;
    std::string host;
};

std::vector<Entry> buildTable() {
    std::vector<Entry> table;
    for (const auto& region : kRegions) {
        table.push_back({std::string(region.code), productionHost(region.label)});
    }
    table.push_back({"pre", preReleaseHost("pellar")});
    for (const auto& region : kRegions) {
        // Code "pre_eu" takes the label "pellar-eu" and so the host "prepellar-eu." plus the
        // vendor domain; "pre_com" repeats the host of plain "pre".
        table.push_back({"pre_" + std::string(region.code), preReleaseHost(region.label)});
    }
    // The stage environment has one host, in front of the com region's.
    const std::string stage = "stage" + productionHost("pellar");
    table.push_back({"stage", stage});
    table.push_back({"stage_com", stage});
    table.push_back({"lab", labHost("pellar")});
    table.push_back({"lab_com", labHost("pellar")});
    table.push_back({"lab_in", labHost("pellar-in")});
    return table;
}

const std::vector<Entry>& table() {
    // The language runs this initialisation once even when threads race to it, and the table is
    // const afterwards, so lookups take no lock.
    static const std::vector<Entry> entries = buildTable();
    return entries;
}

}  // namespace

namespace DataCentres {

std::optional<std::string> hostForCode(std::string_view code) {
    for (const auto& entry : table()) {
        if (entry.code == code) {
            return entry.host;
        }
    }
    return std::nullopt;
}

std::string developmentHostForCode(std::string_view code) {
    return std::string(code) + "." + developmentDomain();
}

std::string webServerForCode(std::string_view code) {
    // value_or evaluates its argument first, so the development host is built even when the table
    // has a match.
    return hostForCode(code).value_or(developmentHostForCode(code));
}

std::string resolveWebServer(std::string_view routine, std::string_view code) {
    if (code.empty()) {
        platform::Log::write(platform::format("%s : *** DcName is nil or empty.", {routine}));
    }
    std::string webServerName = webServerForCode(code);
    platform::Log::write(
        platform::format("%s  Dc = %@ , WebServerName = %@", {routine, code, webServerName}));
    return webServerName;
}

std::string defaultWebServer() {
    return productionHost("pellar");
}

std::vector<std::string> allHosts() {
    std::vector<std::string> hosts;
    for (const auto& entry : table()) {
        // Aliases share a host, such as "stage" and "stage_com", so the 30 entries give 27 hosts.
        // Searching the result so far keeps each host at its first place in the table, which
        // sorting would lose.
        if (std::find(hosts.begin(), hosts.end(), entry.host) == hosts.end()) {
            hosts.push_back(entry.host);
        }
    }
    return hosts;
}

std::string developmentDomain() {
    return RUVO_DEV_DOMAIN;
}

}  // namespace DataCentres
