#include <mutex>
#include <string>
#include <utility>

#include "ApiHandler.h"
#include "DataCentres.h"
#include "HttpClient.h"
#include "Log.h"
#include "NoDestructor.h"
#include "RequestLimits.h"
#include "ServiceAnswer.h"
#include "SessionDetails.h"
#include "Utils.h"

namespace {

struct UpdateStarter {
    std::mutex lock;
    std::function<void()> start;
};

UpdateStarter& updateStarter() {
    static platform::NoDestructor<UpdateStarter> starter;
    return starter.get();
}

// A download address never keeps the doubled extension that some answers
// carry.
std::string withoutDoubledExtension(std::string address) {
    static constexpr std::string_view kDoubled = ".dmg.dmg";
    for (std::size_t at = address.find(kDoubled); at != std::string::npos;
         at = address.find(kDoubled, at + 4)) {
        address.replace(at, kDoubled.size(), ".dmg");
    }
    return address;
}

void applyUpdateRecord(const nlohmann::json& representation) {
    if (!representation.is_object()) {
        return;
    }
    auto& session = SessionDetails::getInstance();
    if (const auto url = representation.find("download_url"); url != representation.end()) {
        // Only a text can be an address; any other value leaves the stored one.
        if (url->is_string()) {
            session.setPellarDownloadUrl(withoutDoubledExtension(url->get<std::string>()));
        }
    }
    if (const auto update = representation.find("update"); update != representation.end()) {
        session.setPellarUpdateNeeded(ServiceAnswer::truthOf(*update));
    }
}

void startStagingPass() {
    std::function<void()> start;
    {
        auto& starter = updateStarter();
        std::lock_guard guard(starter.lock);
        start = starter.start;
    }
    if (start) {
        start();
    }
}

// Handles a finished exchange on the client's callback thread and says
// whether the service answered with status 200.
// `token` is the one the address carries, whatever the store holds by now.
bool handleUpdateAnswer(std::string_view routine, const platform::HttpResponse& response,
                        const std::string& url, const std::optional<std::string>& token) {
    // Whatever throws here, the caller still hears of the answer once.
    bool answered = false;
    try {
        if (!ServiceAnswer::isOkAnswer(routine, response, url, token)) {
            return false;
        }
        answered = true;
        const auto body = ServiceAnswer::parse(routine, response.body);
        platform::Log::write(platform::format(
            "%s response :  %@",
            {routine, body.is_discarded() ? std::optional<std::string>()
                                          : std::optional<std::string>(platform::redactedWithin(
                                                ServiceAnswer::textForLog(body), token))}));
        if (const auto representation = ServiceAnswer::representationIn(body)) {
            applyUpdateRecord(*representation);
        }
        // Once the service has said so in this run, every later answer
        // starts a pass, whatever it says itself.
        if (SessionDetails::getInstance().pellarUpdateNeeded()) {
            platform::Log::write(
                platform::format("%s Ruvo Pellar Updated Version Available ....", {routine}));
            // An installation that cannot update itself would download and
            // stage a whole version on every start for nothing.
            if (Utils::updatesItself(std::string(routine), "nothing is downloaded")) {
                startStagingPass();
            }
        }
    } catch (...) {
        platform::Log::writeException(routine);
    }
    return answered;
}

}  // namespace

void ApiHandler::setPellarUpdateStarter(std::function<void()> starter) {
    auto& registered = updateStarter();
    std::lock_guard guard(registered.lock);
    registered.start = std::move(starter);
}

void ApiHandler::checkPellarUpdateWithCompletion(Completion completion) {
    bool started = false;
    const std::string routine = platform::Log::routineName(__PRETTY_FUNCTION__);
    try {
        auto& session = SessionDetails::getInstance();
        if (!session.webServerName()) {
            session.setWebServerName(DataCentres::defaultWebServer());
        }
        // The version and token go in as they are: the service matches them
        // verbatim, and a value an address cannot carry fails the request.
        std::string url = platform::format(
            "https://%@/api/v1/customer_plugin/check_update?os=mac&format=dmg&source=pellar&"
            "version=%@",
            {session.webServerName(), session.localRuvoPellarAppVersion()});
        const auto token = session.pellarToken();
        if (token) {
            url += platform::format("&pellar_token=%@", {token});
        }

        platform::HttpRequest request;
        request.url = url;
        request.method = "GET";
        RequestLimits::current(services_.preferences).applyToServiceRequest(request);
        services_.http.sendAsync(
            std::move(request), [completion, url, token, routine](platform::HttpResponse response) {
                const bool answered = handleUpdateAnswer(routine, response, url, token);
                if (completion) {
                    completion(answered);
                }
            });
        started = true;
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
    if (!started && completion) {
        completion(false);
    }
}
