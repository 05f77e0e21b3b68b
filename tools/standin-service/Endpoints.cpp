/*
 * Routes a request to one built-in answer and writes the response. The path is looked up in a
 * table, the method is checked, and control passes through a member function pointer; a path
 * missing from the table goes to the disk images if it parses as one, otherwise to the hosted
 * pages. The JSON handlers check their input first and return early with an error, so a refused
 * request stores nothing. Handlers are const yet can record reports and page events, because those
 * stores are held by reference.
 */
#include "Endpoints.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "FileBody.h"
#include "Query.h"

namespace standin {

namespace {

constexpr std::string_view kImagePrefix = "/agent/";
constexpr std::string_view kVariantsFolder = "variants/";
// The variant that stands for an image the service does not have.
constexpr std::string_view kMissingVariant = "not-found";
constexpr std::string_view kAgentPlatform = "mac arm64";

// Both views point into the path given to imageRequest, so a request must not outlive that string.
// An empty variant means the plain address without a variants folder.
struct ImageRequest {
    std::string_view variant;
    std::string_view name;
};

// "/agent/<name>" or "/agent/variants/<variant>/<name>" for one of the two
// image names.
std::optional<ImageRequest> imageRequest(std::string_view path) {
    if (!path.starts_with(kImagePrefix)) {
        return std::nullopt;
    }
    path.remove_prefix(kImagePrefix.size());
    ImageRequest request;
    // For "/agent/variants/slow/RuvoMac.dmg" the rest is now "variants/slow/RuvoMac.dmg", which
    // gives variant "slow" and leaves "RuvoMac.dmg" as the name. A missing slash or an empty
    // variant, as in "variants//RuvoMac.dmg", is no image request.
    if (path.starts_with(kVariantsFolder)) {
        path.remove_prefix(kVariantsFolder.size());
        const auto slash = path.find('/');
        if (slash == std::string_view::npos || slash == 0) {
            return std::nullopt;
        }
        request.variant = path.substr(0, slash);
        path.remove_prefix(slash + 1);
    }
    if (path != "RuvoMac.dmg" && path != "RuvoTessroPellar.dmg") {
        return std::nullopt;
    }
    request.name = path;
    return request;
}

void answerText(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "text/plain");
}

}  // namespace

void answerJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void answerError(httplib::Response& response, int status, const std::string& code,
                 const std::string& message) {
    answerJson(response, status, {{"error", {{"code", code}, {"message", message}}}});
}

// Keeps references, not copies, so all five collaborators must outlive this object. Paths are
// matched exactly against this table; a new endpoint needs a row here and a handler with the same
// signature.
Endpoints::Endpoints(const Organisations& organisations, const FixtureFolder& fixtures,
                     AgentReports& agentReports, const PageFolder& pages, PageEvents& pageEvents)
    : organisations_(organisations),
      fixtures_(fixtures),
      agentReports_(agentReports),
      pages_(pages),
      pageEvents_(pageEvents),
      endpoints_{
          {"/api/v2/service_domain", "GET", &Endpoints::serviceDomain},
          {"/api/v2/agent/check_update", "GET", &Endpoints::agentCheckUpdate},
          {"/api/v1/customer_plugin/check_update", "GET", &Endpoints::customerPluginCheckUpdate},
          {"/api/standin/agent_report", "POST", &Endpoints::agentReport},
          {"/api/standin/page_event", "POST", &Endpoints::pageEvent},
      } {}

const Endpoints::Endpoint* Endpoints::find(std::string_view path) const {
    const auto found = std::find_if(endpoints_.begin(), endpoints_.end(),
                                    [&](const Endpoint& e) { return e.path == path; });
    return found == endpoints_.end() ? nullptr : &*found;
}

void Endpoints::answer(const Exchange& exchange, httplib::Response& response) const {
    const auto& method = exchange.request.method;
    const auto& path = exchange.request.path;
    const Endpoint* endpoint = find(path);
    // An unknown path counts as a GET address, so a POST to it gets 405 here and never reaches the
    // page lookup's 404.
    const std::string allowed = endpoint != nullptr ? endpoint->method : "GET";
    const bool methodFits = method == allowed || (allowed == "GET" && method == "HEAD");
    if (!methodFits) {
        response.set_header("Allow", allowed == "GET" ? "GET, HEAD" : allowed);
        answerError(response, 405, "method_not_allowed",
                    "This address answers " + allowed + " requests only");
        return;
    }
    // The table wins over the image check, and the page handler takes what is left:
    // "/agent/RuvoMac.dmg" goes to diskImage, while "/agent/other.dmg" goes to hostedPage.
    const Handler handler = endpoint != nullptr  ? endpoint->handler
                            : imageRequest(path) ? &Endpoints::diskImage
                                                 : &Endpoints::hostedPage;
    (this->*handler)(exchange, response);
}

void Endpoints::serviceDomain(const Exchange& exchange, httplib::Response& response) const {
    // An absent optional is unequal to any text, so a missing src is refused just like a wrong
    // one.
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
    // A flagged organisation is served from whichever host was asked, so the request's own host is
    // returned instead of the stored domain.
    const auto& domain =
        organisation->serviceDomainIsRequestHost ? exchange.host : organisation->serviceDomain;
    answerJson(response, 200, {{"representation", {{"service_domain", domain}}}});
}

void Endpoints::agentCheckUpdate(const Exchange& exchange, httplib::Response& response) const {
    const auto version = queryValue(exchange.rawQuery, "agent_version");
    if (!version || version->empty()) {
        answerError(response, 400, "bad_request", "The query must carry an agent_version");
        return;
    }
    if (queryValue(exchange.rawQuery, "agent") != kAgentPlatform) {
        answerError(response, 400, "bad_request", "The query must carry agent=mac%20arm64");
        return;
    }
    const auto published = fixtures_.agentVersion();
    if (!published) {
        answerError(response, 404, "not_found", "No agent release is published");
        return;
    }
    // Any difference counts as an update, even a newer agent: with "5.9" published, both "5.10"
    // and "5.9.0" get update_needed true. The host carries no port, so the fallback address points
    // at the default HTTPS port.
    answerJson(response, 200,
               {{"representation",
                 {{"AGENT",
                   {{"update_needed", *version != *published},
                    {"download_url", ""},
                    {"fallback_url", "https://" + exchange.host + "/agent/RuvoMac.dmg"}}}}}});
}

void Endpoints::customerPluginCheckUpdate(const Exchange& exchange,
                                          httplib::Response& response) const {
    const auto& query = exchange.rawQuery;
    if (queryValue(query, "os") != "mac" || queryValue(query, "format") != "dmg" ||
        queryValue(query, "source") != "pellar") {
        answerError(response, 400, "bad_request",
                    "The query must carry os=mac, format=dmg and source=pellar");
        return;
    }
    const auto version = queryValue(query, "version");
    if (!version || version->empty()) {
        answerError(response, 400, "bad_request", "The query must carry a version");
        return;
    }
    const auto published = fixtures_.pellarVersion();
    if (!published) {
        answerError(response, 404, "not_found", "No application release is published");
        return;
    }
    // Unlike the agent check, this one compares order: with "5.9" published, "5.8" gets an update,
    // while "5.9" and "5.10" do not.
    answerJson(response, 200,
               {{"representation",
                 {{"update", versionIsOlder(*version, *published)},
                  {"download_url", "https://" + exchange.host + "/agent/RuvoTessroPellar.dmg"}}}});
}

void Endpoints::diskImage(const Exchange& exchange, httplib::Response& response) const {
    const auto request = imageRequest(exchange.request.path);
    const std::string missing = "No such disk image is published\n";
    // The reserved variant is answered before the folder is consulted, so it gives 404 even if
    // files exist under that name.
    if (!request || request->variant == kMissingVariant) {
        answerText(response, 404, missing);
        return;
    }
    const auto file = fixtures_.image(request->name, request->variant);
    // The file can vanish between the lookup and the opening; answerWithFile then leaves the
    // response untouched, so the 404 can still be written.
    if (!file || !answerWithFile(response, 200, file->string(), "application/octet-stream")) {
        answerText(response, 404, missing);
    }
}

void Endpoints::agentReport(const Exchange& exchange, httplib::Response& response) const {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
    // the next check turns it into a 400.
    auto report = nlohmann::json::parse(exchange.request.body, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
        answerError(response, 400, "bad_request", "An agent report is a JSON object");
        return;
    }
    agentReports_.add(std::move(report));
    answerJson(response, 200, {{"ok", true}});
}

void Endpoints::pageEvent(const Exchange& exchange, httplib::Response& response) const {
    auto body = nlohmann::json::parse(exchange.request.body, nullptr, false);
    // The order matters: contains comes before the lookup, and the string check before get_ref,
    // which throws on another type.
    if (body.is_discarded() || !body.is_object() || !body.contains("event") ||
        !body["event"].is_string() || body["event"].get_ref<const std::string&>().empty()) {
        answerError(response, 400, "bad_request",
                    "A page event is a JSON object with a non-empty \"event\" text");
        return;
    }
    // Copied out first, because the whole body is moved into the same event.
    auto name = body["event"].get<std::string>();
    pageEvents_.add(
        {std::move(name), exchange.host, std::chrono::system_clock::now(), std::move(body)});
    answerJson(response, 200, {{"ok", true}});
}

void Endpoints::hostedPage(const Exchange& exchange, httplib::Response& response) const {
    const auto page = pages_.page(exchange.request.path);
    // Pages change while tests and people work on them; a cached copy would
    // hide the edit and make a reload cheaper than a first load.
    response.set_header("Cache-Control", "no-store");
    // The benchmark pages time single bridge trips; only a cross-origin
    // isolated page gets a clock finer than a millisecond.
    if (exchange.request.path.starts_with("/bench-")) {
        response.set_header("Cross-Origin-Opener-Policy", "same-origin");
        response.set_header("Cross-Origin-Embedder-Policy", "require-corp");
    }
    // The headers above are already set, so they go out with the not-found page as well. That page
    // also covers a file that was found but could not be opened.
    if (!page || !answerWithFile(response, 200, page->string(), "text/html; charset=utf-8")) {
        response.status = 404;
        response.set_content(
            "<!DOCTYPE html><title>Not found</title><p>No page at this address.</p>\n",
            "text/html; charset=utf-8");
    }
}

}  // namespace standin
