#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "ApiHandler.h"
#include "HttpClient.h"
#include "Log.h"
#include "RequestLimits.h"
#include "ServiceAnswer.h"
#include "SessionDetails.h"
#include "UrlEncoding.h"

namespace {

// The agent's platform as the service knows it; the only build it serves.
constexpr const char* kAgentArchitecture = "arm64";

// Hands the answer to the caller once, whichever path gets there first.
class OnceCompletion {
public:
    explicit OnceCompletion(ApiHandler::Completion completion)
        : completion_(std::move(completion)) {}

    void operator()(bool answered) {
        if (!called_.exchange(true) && completion_) {
            completion_(answered);
        }
    }

private:
    ApiHandler::Completion completion_;
    std::atomic<bool> called_{false};
};

// Stores what an agent record asks for. Values are only ever set: a missing
// key or an empty address leaves what an earlier answer stored.
void applyAgentRecord(const nlohmann::json& agent) {
    if (!agent.is_object()) {
        return;
    }
    auto& session = SessionDetails::getInstance();
    if (const auto updateNeeded = agent.find("update_needed"); updateNeeded != agent.end()) {
        session.setIsUpdateNeeded(ServiceAnswer::truthOf(*updateNeeded));
    }
    if (const auto downloadUrl = agent.find("download_url"); downloadUrl != agent.end()) {
        if (auto address = ServiceAnswer::nonEmptyText(*downloadUrl)) {
            session.setCdnUrl(std::move(address));
            session.setIsCdnAvailable(true);
        }
    }
}

}  // namespace

void ApiHandler::checkRuvoTessroUpdateWithCompletion(Completion completion) {
    auto once = std::make_shared<OnceCompletion>(std::move(completion));
    const std::string routine = platform::Log::routineName(__PRETTY_FUNCTION__);
    try {
        auto& session = SessionDetails::getInstance();
        const std::string address = platform::format(
            "https://%@/api/v2/agent/check_update?agent_version=%@&agent=mac %@",
            {session.webServerName(), session.localRuvoAppVersion(), kAgentArchitecture});

        platform::HttpRequest request;
        request.url = platform::percentEncodeQuery(address);
        RequestLimits::current(services_.preferences).applyToServiceRequest(request);
        const std::string url = request.url;
        services_.http.sendAsync(
            std::move(request), [once, url, routine](platform::HttpResponse response) {
                if (!ServiceAnswer::isOkAnswer(routine, response, url, std::nullopt)) {
                    (*once)(false);
                    return;
                }
                // The service answered; whatever its body holds, the caller
                // goes on, so a body we cannot use is only logged.
                try {
                    if (const auto representation =
                            ServiceAnswer::representationOf(routine, response.body)) {
                        RUVO_LOG("%s : Response : %@", ServiceAnswer::textForLog(*representation));
                        if (const auto agent = representation->find("AGENT");
                            agent != representation->end()) {
                            applyAgentRecord(*agent);
                        }
                    }
                } catch (...) {
                    RUVO_LOG_EXCEPTION();
                }
                (*once)(true);
            });
    } catch (...) {
        RUVO_LOG_EXCEPTION();
        (*once)(false);
    }
}
