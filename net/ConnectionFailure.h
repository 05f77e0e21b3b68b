#pragma once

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
