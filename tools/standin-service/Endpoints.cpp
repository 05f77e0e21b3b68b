#include "Endpoints.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Query.h"

namespace standin {

void answerJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void answerError(httplib::Response& response, int status, const std::string& code,
                 const std::string& message) {
    answerJson(response, status, {{"error", {{"code", code}, {"message", message}}}});
}

Endpoints::Endpoints(const Organisations& organisations)
    : organisations_(organisations),
      endpoints_{
          {"/api/v2/service_domain", &Endpoints::serviceDomain},
          {"/api/v2/agent/check_update", &Endpoints::agentCheckUpdate},
          {"/api/v1/customer_plugin/check_update", &Endpoints::customerPluginCheckUpdate},
          {"/agent/RuvoMac.dmg", &Endpoints::agentDiskImage},
          {"/agent/RuvoTessroPellar.dmg", &Endpoints::updateDiskImage},
      } {}

void Endpoints::answer(const Exchange& exchange, httplib::Response& response) const {
    const auto& method = exchange.request.method;
    if (method != "GET" && method != "HEAD") {
        response.set_header("Allow", "GET, HEAD");
        answerError(response, 405, "method_not_allowed", "The service answers GET requests only");
        return;
    }
    const auto found = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const Endpoint& e) {
        return e.path == exchange.request.path;
    });
    (this->*(found == endpoints_.end() ? &Endpoints::joinPage : found->handler))(exchange,
                                                                                 response);
}

void Endpoints::serviceDomain(const Exchange& exchange, httplib::Response& response) const {
    if (queryValue(exchange.rawQuery, "src") != "rs") {
        answerError(response, 400, "bad_request", "The query must carry src=rs");
        return;
    }
    const auto token = queryValue(exchange.rawQuery, "pellar_token");
    if (!token || token->empty()) {
        answerError(response, 400, "bad_request", "The query must carry a pellar_token");
        return;
    }
    const auto* organisation = organisations_.findByToken(*token);
    if (organisation == nullptr) {
        answerError(response, 404, "unknown_token", "No organisation has this deployment token");
        return;
    }
    const auto& domain =
        organisation->serviceDomainIsRequestHost ? exchange.host : organisation->serviceDomain;
    answerJson(response, 200, {{"representation", {{"service_domain", domain}}}});
}

void Endpoints::agentCheckUpdate(const Exchange&, httplib::Response& response) const {
    answerError(response, 404, "not_found", "No agent release is published");
}

void Endpoints::customerPluginCheckUpdate(const Exchange&, httplib::Response& response) const {
    answerError(response, 404, "not_found", "No application release is published");
}

void Endpoints::agentDiskImage(const Exchange&, httplib::Response& response) const {
    response.status = 404;
    response.set_content("No agent disk image is published\n", "text/plain");
}

void Endpoints::updateDiskImage(const Exchange&, httplib::Response& response) const {
    response.status = 404;
    response.set_content("No application disk image is published\n", "text/plain");
}

void Endpoints::joinPage(const Exchange&, httplib::Response& response) const {
    response.status = 404;
    response.set_content("<!DOCTYPE html><title>Not found</title><p>No page at this address.</p>\n",
                         "text/html; charset=utf-8");
}

}  // namespace standin
