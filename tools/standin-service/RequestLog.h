#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// A request as it reached a listener, before any answer was chosen.
struct ReceivedRequest {
    // "https", or "http" for the plain listener.
    std::string scheme;
    // From the Host header without its port (the TLS server name when the
    // header is missing).
    std::string host;
    std::string method;
    // Decoded, without the query.
    std::string path;
    // Raw, exactly as received, without the "?".
    std::string query;
    // The raw request target: path and query as received.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::system_clock::time_point time;

    nlohmann::json toJson() const;
};

// Every request since the last reset, in arrival order; tests read it through
// the control port to see what a client sent.
class RequestLog {
public:
    void record(ReceivedRequest request);
    nlohmann::json toJson() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
};

// "2026-01-31T12:34:56.789Z".
std::string isoTime(std::chrono::system_clock::time_point time);

}  // namespace standin
