#pragma once

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "AgentReports.h"
#include "FixtureFolder.h"
#include "Organisations.h"
#include "PageEvents.h"
#include "PageFolder.h"

namespace standin {

// One request as the built-in answers see it.
struct Exchange {
    const httplib::Request& request;
    // The host the request was made to, without port.
    std::string host;
    // The raw query, without the "?".
    std::string rawQuery;
};

// The service's own answers, one handler per endpoint, for every request no
// scripted answer claimed.
class Endpoints {
public:
    Endpoints(const Organisations& organisations, const FixtureFolder& fixtures,
              AgentReports& agentReports, const PageFolder& pages, PageEvents& pageEvents);

    void answer(const Exchange& exchange, httplib::Response& response) const;

private:
    using Handler = void (Endpoints::*)(const Exchange&, httplib::Response&) const;
    struct Endpoint {
        std::string path;
        // "GET" (which serves HEAD too) or "POST".
        std::string method;
        Handler handler;
    };

    void serviceDomain(const Exchange& exchange, httplib::Response& response) const;
    void agentCheckUpdate(const Exchange& exchange, httplib::Response& response) const;
    void customerPluginCheckUpdate(const Exchange& exchange, httplib::Response& response) const;
    // "/agent/RuvoMac.dmg", "/agent/RuvoTessroPellar.dmg" and their variants
    // under "/agent/variants/<variant>/".
    void diskImage(const Exchange& exchange, httplib::Response& response) const;
    void agentReport(const Exchange& exchange, httplib::Response& response) const;
    void pageEvent(const Exchange& exchange, httplib::Response& response) const;
    // Every other GET: the hosted pages, the join page among them.
    void hostedPage(const Exchange& exchange, httplib::Response& response) const;

    const Endpoint* find(std::string_view path) const;

    const Organisations& organisations_;
    const FixtureFolder& fixtures_;
    AgentReports& agentReports_;
    const PageFolder& pages_;
    PageEvents& pageEvents_;
    std::vector<Endpoint> endpoints_;
};

// A JSON answer with the given status.
void answerJson(httplib::Response& response, int status, const nlohmann::json& body);

// The service's error form: {"error": {"code": ..., "message": ...}}.
void answerError(httplib::Response& response, int status, const std::string& code,
                 const std::string& message);

}  // namespace standin
