#include "ApiHandler.h"

#include "DataCentres.h"
#include "Log.h"
#include "SessionDetails.h"

ApiHandler& ApiHandler::getInstance() {
    static ApiHandler& instance = []() -> ApiHandler& {
        static platform::NoDestructor<ApiHandler> handler;
        RUVO_LOG("%s : Update Info Object Allocated");
        return handler.get();
    }();
    return instance;
}

void ApiHandler::findServerNameUsingDC(const std::string& dcName) {
    try {
        if (dcName.empty()) {
            RUVO_LOG("%s : *** DcName is nil or empty.");
        }
        const std::string webServerName = DataCentres::webServerForCode(dcName);
        RUVO_LOG("%s  Dc = %@ , WebServerName = %@", dcName, webServerName);
        auto& session = SessionDetails::getInstance();
        session.setDcName(dcName);
        session.setWebServerName(webServerName);
    } catch (...) {
        RUVO_LOG_PLAIN_EXCEPTION();
    }
}
