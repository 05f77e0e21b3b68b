#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// How far a transfer has come, in bytes as they arrive from the network.
struct TransferProgress {
    std::uint64_t received = 0;
    // 0 when the server announced no length (a chunked answer).
    std::uint64_t expected = 0;
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the request's body when present (with the method given above;
    // a "GET" with a body goes as "POST").
    std::optional<std::string> body;
    // As on the original platform, an idle time-out: the request fails when
    // connecting, or waiting for the next bytes, takes longer than this.
    std::chrono::seconds timeout{60};
    // When present, the whole exchange (connecting, redirects and the body)
    // ends this long after its start, however slowly its bytes arrive.
    std::optional<std::chrono::milliseconds> timeLimit;
    // When present, a transfer whose body, once its first byte has come,
    // brings fewer bytes than this rate over any `period` fails: a stalled
    // or trickling server cannot hold it open, while a slow link that keeps
    // above the floor still finishes.
    struct SpeedFloor {
        std::uint64_t bytesPerSecond = 0;
        std::chrono::seconds period{60};
    };
    std::optional<SpeedFloor> speedFloor;
    // When present, the transfer ends as soon as the body, counted after
    // any decompression, grows past this many bytes, so a compressed answer
    // cannot inflate without end. An answer (send, sendAsync) then arrives
    // with its status and the first maximumBodyBytes + 1 bytes, marked as
    // cut; a download fails with the kind TooLarge.
    std::optional<std::uint64_t> maximumBodyBytes;
    // The body is read and dropped, for a request that wants only the
    // status; the response then carries none.
    bool discardBody = false;
    bool followRedirects = true;
    // Called on the transfer's thread while the body arrives: at most about
    // ten times a second, and once more with the final figures before the
    // completion runs (never after it). It must return quickly, as the
    // transfer waits for it; an exception it throws is ignored.
    std::function<void(const TransferProgress&)> onProgress;
};

struct HttpError {
    // What went wrong, for the callers that treat failures differently; the
    // library's own codes stay below this interface.
    enum class Kind {
        // Not an address this client sends to: malformed, or neither http nor
        // https (refused before any connection is made).
        UnsupportedAddress,
        // Connecting, or waiting for the next bytes, took longer than the
        // request's time-out; or the exchange passed its time limit, or the
        // body fell below its speed floor.
        TimedOut,
        // The TLS handshake failed or the peer's certificate did not verify.
        Tls,
        // The server's name could not be looked up.
        NameNotFound,
        // No route to any network: the computer is not connected.
        NoNetwork,
        // The server refused the connection, or could not be reached.
        CouldNotConnect,
        // The proxy in the way could not be found or reached, or refused the
        // request (asking for a password among other reasons).
        Proxy,
        // Anything else on the way, such as a transfer cut off.
        Transport,
        // The download's file could not be made or written.
        File,
        // The body grew past the request's maximum.
        TooLarge,
    };

    // The HTTP library's result code, or a negative code of ours; only for
    // the "Whole Error" log line.
    long code = 0;
    // A sentence for people ("Could not resolve host: example.test").
    std::string localizedDescription;
    // The address the failing request was for.
    std::string failingUrl;
    Kind kind = Kind::Transport;
    // For a File error, the system's error number when one caused it (a full
    // disk, a folder that cannot be written); 0 otherwise.
    int errorNumber = 0;

    // A refusal of `url` before any connection, as the client gives one.
    static HttpError unsupportedAddress(std::string localizedDescription, std::string url);

    // The whole error in one line, for "Whole Error" log lines.
    std::string description() const;
};

struct HttpResponse {
    // 0 when no HTTP response arrived.
    long status = 0;
    std::string body;
    std::optional<HttpError> error;
    // The address of the final response, after redirects.
    std::string url;
    // The body went past the request's maximumBodyBytes and was cut there.
    bool bodyCut = false;
};

struct DownloadResult {
    long status = 0;
    std::optional<HttpError> error;
    // Where the body was written. The file belongs to the client and is
    // removed when the completion returns: copy or move it from there.
    std::filesystem::path temporaryFile;
    std::string url;
};

// The service requests and downloads. Every request runs in its own ephemeral
// session (no cookies, cache or stored credentials), demands TLS 1.2 or later,
// always verifies the peer and host, follows redirects, and goes through the
// proxy that the desktop's proxy settings name for its address.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Blocks the calling thread until the answer, an error or the time-out.
    virtual HttpResponse send(const HttpRequest& request) = 0;

    // Returns at once; the completion runs later on a background thread.
    virtual void sendAsync(HttpRequest request, std::function<void(HttpResponse)> completion) = 0;

    // Returns at once; the body streams to a temporary file (never to memory)
    // and the completion runs on a background thread.
    virtual void download(HttpRequest request, std::function<void(DownloadResult)> completion) = 0;

    // Blocks until every request started through this client has completed;
    // used at exit and by tests.
    virtual void waitForPendingRequests() = 0;
};

// The libcurl implementation.
std::unique_ptr<HttpClient> makeCurlHttpClient();

}  // namespace platform
