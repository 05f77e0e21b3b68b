/*
 * Keeps one process-wide handler and points the session at the web server a data-centre code
 * resolves to. The host is resolved before either session value is stored, so an exception while
 * resolving is logged and leaves the earlier code and host in place together.
 */
#include "ApiHandler.h"

#include "DataCentres.h"
#include "Log.h"
#include "NoDestructor.h"
#include "SessionDetails.h"

ApiHandler& ApiHandler::getInstance() {
    static ApiHandler& instance = []() -> ApiHandler& {
        static platform::NoDestructor<ApiHandler> handler(platform::applicationServices());
        RUVO_LOG("%s : Update Info Object Allocated");
        return handler.get();
    }();
    return instance;
}

ApiHandler::ApiHandler(const platform::Services& services) : services_(services) {}

void ApiHandler::findServerNameUsingDC(const std::string& dcName) {
    try {
        const std::string webServerName =
            DataCentres::resolveWebServer(platform::Log::routineName(__PRETTY_FUNCTION__), dcName);
        auto& session = SessionDetails::getInstance();
        session.setDcName(dcName);
        session.setWebServerName(webServerName);
    } catch (...) {
        RUVO_LOG_PLAIN_EXCEPTION();
    }
}
