/*
 * Maps the result of one HTTP exchange to the application's failure reason, and that reason to its
 * text name. failedConnectionOf() looks at the client's error first and turns to the status only
 * when there is none. reasonOf() folds the client's finer error kinds into fewer reasons. No state
 * is kept, so the functions can be called in any order.
 */
#include "ConnectionFailure.h"

namespace {

ConnectionFailure reasonOf(platform::HttpError::Kind kind) {
    using Kind = platform::HttpError::Kind;
    switch (kind) {
        case Kind::NoNetwork:
            return ConnectionFailure::NoNetwork;
        case Kind::NameNotFound:
            return ConnectionFailure::NameNotFound;
        case Kind::CouldNotConnect:
        case Kind::TimedOut:
            return ConnectionFailure::RefusedOrTimedOut;
        case Kind::Proxy:
            return ConnectionFailure::Proxy;
        // A network that inspects encrypted traffic shows itself as a
        // certificate that does not verify, or as a handshake that fails.
        case Kind::Tls:
            return ConnectionFailure::UntrustedCertificate;
        // These kinds have no reason of their own and share the return after the switch; listing
        // them without a default label lets a compiler warn when a new kind is left out.
        case Kind::UnsupportedAddress:
        case Kind::Transport:
        case Kind::File:
        case Kind::TooLarge:
            break;
    }
    return ConnectionFailure::Other;
}

}  // namespace

std::string_view connectionFailureName(ConnectionFailure reason) {
    // The view returned refers to a string literal, so it stays valid for the whole run.
    switch (reason) {
        case ConnectionFailure::NoNetwork:
            return "no-network";
        case ConnectionFailure::NameNotFound:
            return "name-not-found";
        case ConnectionFailure::RefusedOrTimedOut:
            return "refused-or-timed-out";
        case ConnectionFailure::Proxy:
            return "proxy";
        case ConnectionFailure::UntrustedCertificate:
            return "untrusted-certificate";
        case ConnectionFailure::HttpErrorStatus:
            return "http-error-status";
        case ConnectionFailure::Other:
            break;
    }
    return "other";
}

std::optional<FailedConnection> failedConnectionOf(const platform::HttpResponse& response) {
    // An error decides alone: even a response that also carries status 200 counts as failed here.
    if (response.error) {
        return FailedConnection{reasonOf(response.error->kind),
                                response.error->localizedDescription};
    }
    if (response.status == 200) {
        return std::nullopt;
    }
    // Any other final status fails the probe, 204 too; only 4xx and 5xx are
    // the server saying no.
    const std::string description =
        "The server answered with status " + std::to_string(response.status) + ".";
    // 404 and 503 give HttpErrorStatus, while 302 gives Other.
    return FailedConnection{
        response.status >= 400 ? ConnectionFailure::HttpErrorStatus : ConnectionFailure::Other,
        description};
}
