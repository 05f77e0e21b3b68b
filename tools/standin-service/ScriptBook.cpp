/*
 * Checks a test's JSON description of an answer, builds its special bodies ahead of time and hands
 * out matching answers to requests. fromJson refuses contradictory or out-of-range settings with a
 * reason, so what it returns needs no further checking of those rules. The book keeps answers in
 * the order they were added, and take searches from the back. One mutex covers both the search and
 * the counting down of uses, so two requests cannot both take the last use.
 */
#include "ScriptBook.h"

#include <algorithm>
#include <cctype>

#include "Hosts.h"

namespace standin {

namespace {

// A missing key and an explicit null both succeed and leave `out` untouched, which lets the caller
// apply its default. A value of the wrong type fails, so a mistyped setting is reported rather
// than ignored.
template <typename T>
bool readOptional(const nlohmann::json& json, const char* key, std::optional<T>& out,
                  std::string& error) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return true;
    }
    try {
        out = found->get<T>();
        return true;
    } catch (const nlohmann::json::exception&) {
        error = std::string("\"") + key + "\" has the wrong type";
        return false;
    }
}

}  // namespace

std::optional<ScriptedAnswer> ScriptedAnswer::fromJson(const nlohmann::json& json,
                                                       std::string& error) {
    if (!json.is_object()) {
        error = "a scripted answer is a JSON object";
        return std::nullopt;
    }
    ScriptedAnswer answer;
    std::optional<std::string> path;
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<long> delayMs;
    std::optional<bool> drop;
    std::optional<bool> gzip;
    std::optional<long> nestDepth;
    std::optional<long> paddingBytes;
    if (!readOptional(json, "path", path, error) ||
        !readOptional(json, "host", answer.host, error) ||
        !readOptional(json, "method", answer.method, error) ||
        !readOptional(json, "status", status, error) || !readOptional(json, "body", body, error) ||
        !readOptional(json, "body_file", answer.bodyFile, error) ||
        !readOptional(json, "delay_ms", delayMs, error) ||
        !readOptional(json, "bytes_per_second", answer.bytesPerSecond, error) ||
        !readOptional(json, "drop", drop, error) || !readOptional(json, "gzip", gzip, error) ||
        !readOptional(json, "nest_depth", nestDepth, error) ||
        !readOptional(json, "padding_bytes", paddingBytes, error) ||
        !readOptional(json, "times", answer.times, error)) {
        return std::nullopt;
    }
    if (!path || path->empty() || path->front() != '/') {
        error = "\"path\" must be a path beginning with \"/\" (without the query)";
        return std::nullopt;
    }
    // take compares paths exactly and without the query, so a path with "?" in it is refused here
    // instead of silently never matching.
    if (path->find('?') != std::string::npos) {
        error = "\"path\" is matched without the query; leave the query out";
        return std::nullopt;
    }
    answer.path = std::move(*path);
    answer.status = status.value_or(200);
    if (answer.status < 100 || answer.status > 999) {
        error = "\"status\" must be an HTTP status code";
        return std::nullopt;
    }
    answer.body = body.value_or("");
    // Tests whether the member was given, not whether it has text: an empty "body" beside
    // "body_file" is refused too.
    if (body && answer.bodyFile) {
        error = "give either \"body\" or \"body_file\", not both";
        return std::nullopt;
    }
    answer.delay = std::chrono::milliseconds(delayMs.value_or(0));
    if (answer.delay.count() < 0) {
        error = "\"delay_ms\" must not be negative";
        return std::nullopt;
    }
    if (answer.bytesPerSecond && *answer.bytesPerSecond < 1) {
        error = "\"bytes_per_second\" must be positive";
        return std::nullopt;
    }
    answer.gzip = gzip.value_or(false);
    // These three work on the text in hand while the script is read, whereas a body file is opened
    // later. "bytes_per_second" is left out of the check because it merely paces the sending and
    // goes with either kind of body.
    if ((nestDepth || paddingBytes || answer.gzip) && answer.bodyFile) {
        error = "\"nest_depth\", \"padding_bytes\" and \"gzip\" go with \"body\"";
        return std::nullopt;
    }
    if (nestDepth && paddingBytes) {
        error = "give either \"nest_depth\" or \"padding_bytes\", not both";
        return std::nullopt;
    }
    constexpr long kLargestDepth = 100'000'000;
    constexpr long kLargestPadding = 4L << 30;
    // Checked while the numbers are still signed, since the casts to std::size_t below would turn
    // -1 into a huge size. Depth starts at 1 but padding may be 0, and 4L << 30 allows up to
    // 4,294,967,296 bytes.
    if ((nestDepth && (*nestDepth < 1 || *nestDepth > kLargestDepth)) ||
        (paddingBytes && (*paddingBytes < 0 || *paddingBytes > kLargestPadding))) {
        error = "\"nest_depth\" or \"padding_bytes\" is out of range";
        return std::nullopt;
    }
    answer.drop = drop.value_or(false);
    if (answer.times && *answer.times < 1) {
        error = "\"times\" must be at least 1";
        return std::nullopt;
    }
    if (nestDepth || paddingBytes || answer.gzip || answer.bytesPerSecond) {
        if (!answer.bodyFile) {
            // The plain case always makes one run, so an empty list can come only from the two
            // functions that add a member.
            auto runs = nestDepth ? GeneratedBody::withNestedMember(
                                        answer.body, static_cast<std::size_t>(*nestDepth))
                        : paddingBytes ? GeneratedBody::withPaddingMember(
                                             answer.body, static_cast<std::size_t>(*paddingBytes))
                                       : std::vector<GeneratedBody::Run>{{answer.body, 1}};
            if (runs.empty()) {
                error = "\"nest_depth\" and \"padding_bytes\" need a JSON object as \"body\"";
                return std::nullopt;
            }
            answer.nestDepth = nestDepth ? std::optional<std::size_t>(*nestDepth) : std::nullopt;
            answer.paddingBytes =
                paddingBytes ? std::optional<std::size_t>(*paddingBytes) : std::nullopt;
            // Held through shared pointers to const, so the copy that take makes for each request
            // shares the generated body instead of duplicating it.
            answer.generated = std::make_shared<const GeneratedBody>(std::move(runs));
            if (answer.gzip) {
                answer.compressed = std::make_shared<const std::string>(answer.generated->gzip());
            }
        }
    }
    // Upper case here lets take compare methods directly and recognise "GET" for its HEAD rule,
    // even when the script says "get".
    if (answer.method) {
        std::transform(answer.method->begin(), answer.method->end(), answer.method->begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (const auto headers = json.find("headers"); headers != json.end() && !headers->is_null()) {
        if (!headers->is_object()) {
            error = "\"headers\" must be an object of header names and texts";
            return std::nullopt;
        }
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) {
                error = "header \"" + name + "\" must have a text value";
                return std::nullopt;
            }
            answer.headers.emplace_back(name, value.get<std::string>());
        }
    }
    return answer;
}

// Writes the settings under the names fromJson reads, leaving out optional ones that are not set
// and a delay of zero. The body text and the headers are not part of it.
nlohmann::json ScriptedAnswer::toJson() const {
    nlohmann::json json{{"path", path}, {"status", status}, {"drop", drop}};
    if (host) {
        json["host"] = *host;
    }
    if (method) {
        json["method"] = *method;
    }
    if (delay.count() > 0) {
        json["delay_ms"] = delay.count();
    }
    if (times) {
        json["times"] = *times;
    }
    if (bodyFile) {
        json["body_file"] = *bodyFile;
    }
    if (bytesPerSecond) {
        json["bytes_per_second"] = *bytesPerSecond;
    }
    if (nestDepth) {
        json["nest_depth"] = *nestDepth;
    }
    if (paddingBytes) {
        json["padding_bytes"] = *paddingBytes;
    }
    if (gzip) {
        json["gzip"] = true;
    }
    return json;
}

void ScriptBook::add(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::optional<ScriptedAnswer> ScriptBook::take(std::string_view method, std::string_view host,
                                               std::string_view path) {
    std::lock_guard lock(mutex_);
    // Going from the back makes a later answer hide an earlier one for the same request; once its
    // uses are spent, the earlier one shows again.
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
        if (it->path != path || (it->host && !sameHost(*it->host, host))) {
            continue;
        }
        // A HEAD request is a GET without the body, so GET answers serve it.
        if (it->method && *it->method != method && !(*it->method == "GET" && method == "HEAD")) {
            continue;
        }
        // Copied before the count drops, because the erase below destroys the stored answer. With
        // "times" 2, the first request leaves 1 and the second removes the entry.
        ScriptedAnswer answer = *it;
        if (it->times && --*it->times == 0) {
            // A reverse iterator's base lies one element further on, so the next one's base is
            // this very element: for index 2 of three, base() is the end and std::next(it).base()
            // is index 2. The erase invalidates `it`, which is not used again.
            answers_.erase(std::next(it).base());
        }
        return answer;
    }
    return std::nullopt;
}

void ScriptBook::clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
}

}  // namespace standin
