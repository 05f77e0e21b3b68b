#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "HttpClient.h"

// Why the web server could not be reached, as far as the application tells
// the causes apart; a failed page load and a failed probe name theirs alike.
enum class ConnectionFailure {
    Other,
    NoNetwork,
    NameNotFound,
    RefusedOrTimedOut,
    Proxy,
    UntrustedCertificate,
    HttpErrorStatus,
};

// The reason's name as the no-internet page knows it ("name-not-found").
std::string_view connectionFailureName(ConnectionFailure reason);

// One attempt to reach the web server that failed, a page load's or a probe's.
struct FailedConnection {
    ConnectionFailure reason = ConnectionFailure::Other;
    // The engine's or the client's own words, for the log and the technical
    // details.
    std::string description;
};

// What a probe's outcome says of the server: nothing for a 200 without
// error, which is the only answer that counts as reachable.
std::optional<FailedConnection> failedConnectionOf(const platform::HttpResponse& response);
