#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The service's data centres: each code names the web server that serves it.
namespace DataCentres {

// The table's host for a code (exact, case-sensitive), absent when the code
// is not in the table.
std::optional<std::string> hostForCode(std::string_view code);

// The host that a code outside the table names: a developer's machine under
// the local development domain ("myhost" -> "myhost.<dev domain>").
std::string developmentHostForCode(std::string_view code);

// The web server a code names: the table's host, or the development host
// for a code outside the table.
std::string webServerForCode(std::string_view code);

// Resolves a code as the data-centre lookups do, logging the steps under
// the calling routine's name.
std::string resolveWebServer(std::string_view routine, std::string_view code);

// The production host of region com, the fallback web server.
std::string defaultWebServer();

// Every distinct host of the table, in table order.
std::vector<std::string> allHosts();

// The local development domain.
std::string developmentDomain();

}  // namespace DataCentres
