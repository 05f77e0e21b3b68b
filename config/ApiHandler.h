#pragma once

#include <functional>
#include <string>

#include "NoDestructor.h"

// The application's client for the service's small JSON endpoints, and the
// data-centre switch that a join request makes.
class ApiHandler {
public:
    // The one handler, created on first use.
    static ApiHandler& getInstance();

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
    ApiHandler() = default;
    template <class T>
    friend class platform::NoDestructor;
};
