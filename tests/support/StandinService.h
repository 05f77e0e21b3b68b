#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The test world made by scripts/test-world.sh: the stand-in service under
// the service's real host names, trusted through the system CA bundle.
class TestWorld {
public:
    // True inside the world with the stand-in running.
    static bool inWorld();
    // Why a world test cannot run here, for GTEST_SKIP.
    static std::string notInWorldMessage();

    // The run's folder and the CA files in it.
    static std::string directory();
    static std::string caFile();
    // The developer host whose certificate comes from a CA the bundle lacks,
    // and that CA.
    static std::string untrustedHost();
    static std::string untrustedCaFile();
    // The developer host whose HTTPS offers only TLS 1.0 and 1.1 (with a
    // trusted certificate), on an address of its own.
    static std::string legacyTlsHost();
};

// Skips the current test, with the reason, when it runs outside the world.
#define RUVO_REQUIRE_TEST_WORLD()                           \
    do {                                                    \
        if (!TestWorld::inWorld()) {                        \
            GTEST_SKIP() << TestWorld::notInWorldMessage(); \
        }                                                   \
    } while (false)

// The organisations the stand-in knows (tools/standin-service/organisations.json).
namespace StandinOrganisations {
// An organisation whose customers go to its custom domain.
inline constexpr std::string_view kAcmeToken = "acme-7Q2f9Lx";
inline constexpr std::string_view kAcmeDomain = "help.acme-support.test";
inline constexpr std::string_view kGlobexToken = "globex-4Kd81Tz";
inline constexpr std::string_view kGlobexDomain = "support.globex.test";
// No custom domain: "service_domain" is empty.
inline constexpr std::string_view kNoCustomDomainToken = "initech-0Zr55Wq";
// Its custom domain is the data-centre host itself: the answer names the
// host the request was made to.
inline constexpr std::string_view kSameHostToken = "umbrella-9Xw13Pe";
// A token that a preferences file may hold as a number; no custom domain.
inline constexpr std::string_view kNumericToken = "4815162342";
// A token with blanks, which only arrives intact when the request encodes it.
inline constexpr std::string_view kBlankToken = "vandelay token 1";
inline constexpr std::string_view kBlankTokenDomain = "support.globex.test";
// The developer host whose certificate no trusted CA issued (also
// TestWorld::untrustedHost()).
inline constexpr std::string_view kUntrustedHost = "untrusted.pellar.test";
}  // namespace StandinOrganisations

// An answer the stand-in gives in place of its own for matching requests;
// the newest matching script wins.
struct ScriptedAnswer {
    // The request's path without the query.
    std::string path{};
    std::optional<std::string> host{};
    std::optional<std::string> method{};
    int status = 200;
    std::string body{};
    // A file (for example a disk image) to send as the body instead.
    std::optional<std::string> bodyFile{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};
    // Sends the body (or body file) no faster than this, down to one byte a
    // second; an outage that begins meanwhile cuts it off.
    std::optional<long> bytesPerSecond{};
    // Hostile answers made from `body`, a JSON object's text, with a member
    // "x" added: arrays nested this deep, or a text of this many bytes.
    std::optional<std::size_t> nestDepth{};
    std::optional<std::size_t> paddingBytes{};
    // Sent gzip-compressed with Content-Encoding: gzip.
    bool gzip = false;
    // Close the connection without any answer.
    bool drop = false;
    // Serve this many requests, then fall back; absent: until reset().
    std::optional<int> times{};
};

// A request as the stand-in received it.
struct ReceivedRequest {
    // "https", or "http" when it reached the plain listener on port 80.
    std::string scheme;
    std::string host;
    std::string method;
    // Decoded, without the query.
    std::string path;
    // Raw: exactly the bytes after "?", not decoded.
    std::string query;
    // Raw path and query as sent.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string time;
    std::int64_t timeMs = 0;

    // The header's value, looked up without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The decoded value of the first query field with this key.
    std::optional<std::string> queryValue(std::string_view key) const;
};

// What the stand-in agent (tools/standin-agent) reported after a start: the
// join-details file, the proxy settings file and the arguments it was given.
// Texts are as the files held them ("(null)" stays "(null)"); a parameter
// missing from the join details is absent.
struct AgentReport {
    // "first" for the start that made the running agent, "forwarded" for a
    // later start handed to it.
    std::string start;
    // The running agent's process id (the same for a forwarded start).
    long pid = 0;
    // The bundle the running agent was started from, and its
    // CFBundleShortVersionString; empty when it could not tell.
    std::string bundlePath;
    std::string bundleVersion;
    // The launch arguments, without the program's own path.
    std::vector<std::string> arguments;
    std::optional<std::string> sessionKey;
    std::optional<std::string> email;
    std::optional<std::string> webServerName;
    std::optional<std::string> dc;
    std::optional<std::string> pellarToken;
    std::optional<std::string> isCustomDomain;
    std::optional<std::string> cPlugin;
    // The join-details file's permission bits in octal ("0600").
    std::string joinFileMode;
    // Line 1 is exactly "RUVO_MEETING_IND", one line feed, then one line that
    // begins and ends with "&", with no final line feed.
    bool joinFileWellFormed = false;
    // ConnectionSettings.plist as a JSON object; null when there was none or
    // it was not a dictionary.
    nlohmann::json proxySettings;
    // The whole report as the agent sent it.
    nlohmann::json raw;
};

// What a hosted page reported about itself: it posted {"event": NAME, ...}
// to https://<its host>/api/standin/page_event.
struct PageEvent {
    std::string event;
    // The host the page was served from.
    std::string host;
    // When the stand-in received it, in milliseconds since the epoch.
    std::int64_t timeMs = 0;
    // The whole object the page posted.
    nlohmann::json body;
};

// The test side of the stand-in's control port. Every call throws
// std::runtime_error, with what went wrong, when the control port fails.
class StandinService {
public:
    // The stand-in of the current world (RUVO_STANDIN_CONTROL).
    static StandinService fromEnvironment();

    explicit StandinService(std::string controlUrl);

    void script(const ScriptedAnswer& answer) const;
    // Clears the scripts and the request log.
    void reset() const;
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requestsTo(std::string_view path) const;

    // Waits until at least `count` requests to the path have arrived and
    // returns them; fewer when the time ran out.
    std::vector<ReceivedRequest> waitForRequests(std::string_view path, std::size_t count,
                                                 std::chrono::milliseconds timeout) const;
    std::optional<ReceivedRequest> waitForRequest(std::string_view path,
                                                  std::chrono::milliseconds timeout) const;

    // The stand-in agent's reports since the last reset, in arrival order.
    std::vector<AgentReport> agentReports() const;
    // Waits until at least `count` reports have arrived and returns them;
    // fewer when the time ran out.
    std::vector<AgentReport> waitForAgentReports(std::size_t count,
                                                 std::chrono::milliseconds timeout) const;

    // The pages' events since the last reset, in arrival order.
    std::vector<PageEvent> pageEvents() const;
    // The first event of that name; absent when none came in time.
    std::optional<PageEvent> waitForPageEvent(std::string_view name,
                                              std::chrono::milliseconds timeout) const;

    // Takes the HTTPS side off the network (connections are refused) or puts
    // it back on the same port; the control port stays up throughout.
    void setOutage(bool down) const;

private:
    std::string host_;
    int port_ = 0;
};
