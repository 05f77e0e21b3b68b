#include "StandinService.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator form also compares the lengths, so a mere prefix is not equal. The casts
    // matter because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Gives -1 for anything but a hex digit, which decodeQueryComponent() tests for; 'B' becomes
    // 'b' and then 1 + 10 = 11.
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string decodeQueryComponent(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // In a query a plus sign stands for a space; a literal plus arrives as %2B.
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is '/'. An escape that is cut short or not hex,
            // such as "%2" or "%zz", fails the test above and is kept as written.
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string describe(const httplib::Result& result) {
    // Without a response there is no status to read, so the transport error is reported instead.
    if (!result) {
        return "no answer (" + httplib::to_string(result.error()) + ")";
    }
    return "status " + std::to_string(result->status) + ": " + result->body;
}

ReceivedRequest parseRequest(const nlohmann::json& json) {
    ReceivedRequest request;
    // at() throws when a key is missing and get() when its type is wrong, so a malformed entry
    // fails the test rather than turning into an empty field.
    request.scheme = json.at("scheme").get<std::string>();
    request.host = json.at("host").get<std::string>();
    request.method = json.at("method").get<std::string>();
    request.path = json.at("path").get<std::string>();
    request.query = json.at("query").get<std::string>();
    request.target = json.at("target").get<std::string>();
    for (const auto& [name, value] : json.at("headers").items()) {
        request.headers.emplace_back(name, value.get<std::string>());
    }
    request.body = json.at("body").get<std::string>();
    request.time = json.at("time").get<std::string>();
    request.timeMs = json.at("time_ms").get<std::int64_t>();
    return request;
}

// Asks `list` again until it returns at least `count` entries or the time
// runs out, and returns its last answer.
template <class List>
auto pollForCount(const List& list, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto entries = list();
        // The list is fetched before the clock is checked, so even a timeout of 0 asks once. On a
        // time-out the result may be shorter than `count`, which callers must check. What `list`
        // throws ends the wait at once.
        if (entries.size() >= count || std::chrono::steady_clock::now() >= deadline) {
            return entries;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    // A null or a value of another type counts as absent, where json.value() would throw on it.
    // find() on a JSON null finds nothing, so a null object is accepted too.
    if (found == json.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// One of the control port's lists, as JSON; `what` names it for the error.
nlohmann::json controlList(const std::string& host, int port, const char* path,
                           const std::string& what) {
    httplib::Client client(host, port);
    const auto result = client.Get(path);
    // The result must be tested before its status is read, as it holds no response when the
    // connection failed.
    if (!result || result->status != 200) {
        throw std::runtime_error("the stand-in did not list " + what + ": " + describe(result));
    }
    return nlohmann::json::parse(result->body);
}

AgentReport parseAgentReport(const nlohmann::json& json) {
    AgentReport report;
    // The whole report is kept as well, so a test can look at keys that have no field here.
    report.raw = json;
    // Unlike parseRequest(), this fills in defaults for missing keys. A key read with value() may
    // be absent but not null or of another type, unless its target is JSON itself; those read with
    // optionalText() may be either.
    report.start = json.value("start", "");
    report.pid = json.value("pid", 0L);
    report.bundlePath = optionalText(json, "bundle_path").value_or("");
    report.bundleVersion = optionalText(json, "bundle_version").value_or("");
    report.arguments = json.value("arguments", std::vector<std::string>());
    // Without join details an empty object takes their place, and the optional fields read from it
    // stay unset.
    const auto details = json.value("join_details", nlohmann::json::object());
    report.sessionKey = optionalText(details, "key");
    report.email = optionalText(details, "email");
    report.webServerName = optionalText(details, "webServerName");
    report.dc = optionalText(details, "DC");
    report.pellarToken = optionalText(details, "pellar_token");
    report.isCustomDomain = optionalText(details, "is_custom_domain");
    report.cPlugin = optionalText(details, "c_plugin");
    report.joinFileMode = json.value("join_file_mode", "");
    report.joinFileWellFormed = json.value("join_file_well_formed", false);
    report.proxySettings = json.value("proxy_settings", nlohmann::json());
    return report;
}

}  // namespace

bool TestWorld::inWorld() {
    // Both variables are needed: one gives the folder with the certificates, the other the control
    // address.
    return environment("RUVO_WORLD_DIR").has_value() &&
           environment("RUVO_STANDIN_CONTROL").has_value();
}

std::string TestWorld::notInWorldMessage() {
    return "needs the test world: run it as scripts/test-world.sh --service "
           "<build>/tools/standin-service/ruvo-standin-service -- <test binary>, or through "
           "ctest -L world";
}

std::string TestWorld::directory() {
    const auto directory = environment("RUVO_WORLD_DIR");
    // The file paths below are built on this one, so they throw outside the world too.
    if (!directory) {
        throw std::runtime_error("RUVO_WORLD_DIR is not set: " + notInWorldMessage());
    }
    return *directory;
}

std::string TestWorld::caFile() {
    return directory() + "/ca.pem";
}

std::string TestWorld::untrustedHost() {
    return std::string("untrusted.") + RUVO_DEV_DOMAIN;
}

std::string TestWorld::legacyTlsHost() {
    return std::string("legacy-tls.") + RUVO_DEV_DOMAIN;
}

std::string TestWorld::untrustedCaFile() {
    return directory() + "/untrusted-ca.pem";
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    // Names match in either case, as HTTP header names do; of several equal ones the first is
    // returned.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ReceivedRequest::queryValue(std::string_view key) const {
    // Takes one field at a time up to the next '&'. For "a=1&b=x%20y&c", the key "b" gives "x y",
    // "c" gives an empty string because it has no '=', and "d" gives nullopt. Names are decoded
    // before the comparison, so `key` is passed undecorated. With duplicates the first one wins.
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const auto field = rest.substr(0, end);
        // The first '=' splits the field, so "k=a=b" has the value "a=b".
        const auto equals = field.find('=');
        if (decodeQueryComponent(field.substr(0, equals)) == key) {
            return equals == std::string_view::npos
                       ? std::string()
                       : decodeQueryComponent(field.substr(equals + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        // Drops the field and its '&'; the break above has already handled the last field, where
        // `end` is npos.
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

StandinService StandinService::fromEnvironment() {
    const auto control = environment("RUVO_STANDIN_CONTROL");
    if (!control) {
        throw std::runtime_error("RUVO_STANDIN_CONTROL is not set: " +
                                 TestWorld::notInWorldMessage());
    }
    return StandinService(*control);
}

StandinService::StandinService(std::string controlUrl) {
    constexpr std::string_view scheme = "http://";
    std::string_view rest = controlUrl;
    if (!rest.starts_with(scheme)) {
        throw std::runtime_error("the stand-in's control address is not http://HOST:PORT: " +
                                 controlUrl);
    }
    rest.remove_prefix(scheme.size());
    rest = rest.substr(0, rest.find('/'));
    const auto colon = rest.rfind(':');
    host_ = std::string(rest.substr(0, colon));
    port_ = colon == std::string_view::npos
                ? 80
                : std::atoi(std::string(rest.substr(colon + 1)).c_str());
    // atoi gives 0 for text that is not a number, so a bad or empty port is refused here as well.
    if (host_.empty() || port_ <= 0) {
        throw std::runtime_error("the stand-in's control address is not http://HOST:PORT: " +
                                 controlUrl);
    }
}

void StandinService::script(const ScriptedAnswer& answer) const {
    nlohmann::json json{{"path", answer.path}, {"status", answer.status}};
    if (answer.host) {
        json["host"] = *answer.host;
    }
    if (answer.method) {
        json["method"] = *answer.method;
    }
    // One of the two is sent, never both: a body file takes precedence and `body` is then ignored.
    if (answer.bodyFile) {
        json["body_file"] = *answer.bodyFile;
    } else {
        json["body"] = answer.body;
    }
    if (!answer.headers.empty()) {
        auto& headers = json["headers"];
        for (const auto& [name, value] : answer.headers) {
            // The headers form a JSON object, so of two with the same name the later one replaces
            // the earlier.
            headers[name] = value;
        }
    }
    if (answer.delay.count() > 0) {
        json["delay_ms"] = answer.delay.count();
    }
    if (answer.bytesPerSecond) {
        json["bytes_per_second"] = *answer.bytesPerSecond;
    }
    if (answer.drop) {
        json["drop"] = true;
    }
    if (answer.nestDepth) {
        json["nest_depth"] = *answer.nestDepth;
    }
    if (answer.paddingBytes) {
        json["padding_bytes"] = *answer.paddingBytes;
    }
    if (answer.gzip) {
        json["gzip"] = true;
    }
    if (answer.times) {
        json["times"] = *answer.times;
    }
    httplib::Client client(host_, port_);
    const auto result = client.Post("/_control/script", json.dump(), "application/json");
    if (!result || result->status != 200) {
        throw std::runtime_error("the stand-in refused the script " + json.dump() + ": " +
                                 describe(result));
    }
}

void StandinService::reset() const {
    httplib::Client client(host_, port_);
    const auto result = client.Post("/_control/reset");
    // Waits for the confirmation, so a test can go on to script new answers without racing the
    // reset.
    if (!result || result->status != 200) {
        throw std::runtime_error("the stand-in did not reset: " + describe(result));
    }
}

std::vector<ReceivedRequest> StandinService::requests() const {
    std::vector<ReceivedRequest> requests;
    for (const auto& entry : controlList(host_, port_, "/_control/requests", "its requests")) {
        requests.push_back(parseRequest(entry));
    }
    return requests;
}

std::vector<ReceivedRequest> StandinService::requestsTo(std::string_view path) const {
    auto all = requests();
    // The path must match exactly; the query is a separate field and plays no part.
    std::erase_if(all, [&](const ReceivedRequest& request) { return request.path != path; });
    return all;
}

std::vector<ReceivedRequest> StandinService::waitForRequests(
    std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
    // Counts every matching entry in the list, including those from before the call. To wait for
    // one more request, a test must ask for the number it already has plus one.
    return pollForCount([&] { return requestsTo(path); }, count, timeout);
}

std::optional<ReceivedRequest> StandinService::waitForRequest(
    std::string_view path, std::chrono::milliseconds timeout) const {
    // Returns the first match in the list's order, not the newest, and nullopt rather than an
    // exception when none comes in time.
    auto matching = waitForRequests(path, 1, timeout);
    if (matching.empty()) {
        return std::nullopt;
    }
    return std::move(matching.front());
}

std::vector<AgentReport> StandinService::agentReports() const {
    std::vector<AgentReport> reports;
    for (const auto& entry :
         controlList(host_, port_, "/_control/agent_reports", "the agent's reports")) {
        reports.push_back(parseAgentReport(entry));
    }
    return reports;
}

std::vector<AgentReport> StandinService::waitForAgentReports(
    std::size_t count, std::chrono::milliseconds timeout) const {
    // Counts reports of all kinds, and earlier ones too; the caller picks out the ones it wants.
    return pollForCount([this] { return agentReports(); }, count, timeout);
}

std::vector<PageEvent> StandinService::pageEvents() const {
    std::vector<PageEvent> events;
    for (const auto& entry :
         controlList(host_, port_, "/_control/page_events", "the pages' events")) {
        // The body stays JSON, while a missing key in an entry throws.
        events.push_back({entry.at("event").get<std::string>(), entry.at("host").get<std::string>(),
                          entry.at("time_ms").get<std::int64_t>(), entry.at("body")});
    }
    return events;
}

std::optional<PageEvent> StandinService::waitForPageEvent(std::string_view name,
                                                          std::chrono::milliseconds timeout) const {
    const auto named = [&] {
        auto events = pageEvents();
        // Filtered before the count, so events with other names do not end the wait.
        std::erase_if(events, [&](const PageEvent& event) { return event.event != name; });
        return events;
    };
    auto events = pollForCount(named, 1, timeout);
    if (events.empty()) {
        return std::nullopt;
    }
    return std::move(events.front());
}

void StandinService::setOutage(bool down) const {
    httplib::Client client(host_, port_);
    // Ending an outage waits for the connections still open from before it.
    client.set_read_timeout(30, 0);
    const nlohmann::json body{{"down", down}};
    const auto result = client.Post("/_control/outage", body.dump(), "application/json");
    if (!result || result->status != 200) {
        throw std::runtime_error(std::string("the stand-in did not ") + (down ? "begin" : "end") +
                                 " the outage: " + describe(result));
    }
}
