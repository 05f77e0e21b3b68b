#pragma once

#include <functional>
#include <string>

#include "Services.h"

// The application's client for the service's small JSON endpoints, and the
// data-centre switch that a join request makes.
class ApiHandler {
public:
    // The application's handler, created on first use on the application's
    // services.
    static ApiHandler& getInstance();

    // The application uses getInstance(); tests make their own on services
    // of their own. Uses the services' HTTP client.
    explicit ApiHandler(const platform::Services& services);

    ApiHandler(const ApiHandler&) = delete;
    ApiHandler& operator=(const ApiHandler&) = delete;

    // Resolves a data-centre code and stores the code in `dcName` and its
    // web server in `webServerName`.
    void findServerNameUsingDC(const std::string& dcName);

    // Called once, on the HTTP client's callback thread, with true when the
    // service answered with status 200.
    using Completion = std::function<void(bool)>;

    // Asks whether a fresh agent must be fetched, and from where.
    void checkRuvoTessroUpdateWithCompletion(Completion completion);

    // Asks whether a newer version of this application exists; when one
    // does, starts a staging pass before the completion runs.
    void checkPellarUpdateWithCompletion(Completion completion);

    // The self-update layer sits above this one and registers how a staging
    // pass starts; without it an available update is only logged.
    static void setPellarUpdateStarter(std::function<void()> starter);

private:
    platform::Services services_;
};
