#pragma once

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

private:
    ApiHandler() = default;
    template <class T>
    friend class platform::NoDestructor;
};
