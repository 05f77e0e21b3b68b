#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "DownloadFiles.h"
#include "FileIo.h"
#include "HttpClient.h"
#include "Log.h"
#include "NoDestructor.h"
#include "Paths.h"
#include "ProxyResolver.h"
#include "Result.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// A redirect loop ends here rather than at the idle time-out.
constexpr long kMaximumRedirects = 16;
constexpr std::chrono::seconds kDefaultTimeout{60};
// libcurl asks many times a second while bytes flow; a progress display
// needs no more than this.
constexpr std::chrono::milliseconds kProgressInterval{100};
// Our own codes, outside libcurl's range.
constexpr long kDownloadFileError = -1;

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

HttpError::Kind kindOf(long code) {
    switch (code) {
        case kDownloadFileError:
            return HttpError::Kind::File;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpError::Kind::UnsupportedAddress;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::TimedOut;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpError::Kind::TooLarge;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return HttpError::Kind::Tls;
        default:
            return HttpError::Kind::Transport;
    }
}

HttpError makeError(long code, std::string description, std::string url) {
    return HttpError{code, std::move(description), std::move(url), kindOf(code)};
}

struct Outcome {
    long status = 0;
    std::optional<HttpError> error;
    std::string url;
    // The body went past the request's maximum; see `cutAnswers`.
    bool bodyCut = false;
};

// Receives the body in pieces; false stops the transfer with a write error.
using Sink = std::function<bool(const char* data, std::size_t size)>;

// Close-on-exec, like the download file: a program launched while a request
// runs must not keep its connection open.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

// The lower-case scheme of an absolute address, or an error for one that
// libcurl cannot parse or that is neither http nor https.
Result<std::string, HttpError> schemeOf(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    if (!parsed) {
        return makeError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY), url);
    }
    // No scheme guessing: "example.com/x" is not an address to send anything to.
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        code != CURLUE_OK) {
        return makeError(CURLE_URL_MALFORMAT, curl_url_strerror(code), url);
    }
    char* rawScheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) {
        return makeError(CURLE_URL_MALFORMAT, curl_easy_strerror(CURLE_URL_MALFORMAT), url);
    }
    std::unique_ptr<char, CurlFree> scheme(rawScheme);
    std::string text(scheme.get());
    if (text != "http" && text != "https") {
        return makeError(CURLE_UNSUPPORTED_PROTOCOL, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL),
                         url);
    }
    return text;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

class Transfer {
public:
    static size_t onBodyBytes(char* data, size_t size, size_t count, void* self) {
        const size_t total = size * count;
        try {
            return static_cast<Transfer*>(self)->receiveBody(data, total) ? total : 0;
        } catch (...) {
            // An exception must not unwind through libcurl.
            return 0;
        }
    }

    // An answer that goes past the maximum is cut and delivered; otherwise
    // (a download) the transfer fails.
    enum class Overflow { CutAnswer, Fail };

    Transfer(const HttpRequest& request, const Sink& sink, Overflow overflow)
        : request_(request), sink_(sink), overflow_(overflow) {
        errorBuffer_[0] = '\0';
    }

    Outcome run() {
        initialiseCurl();
        auto scheme = schemeOf(request_.url);
        if (!scheme) {
            return {0, scheme.error(), request_.url};
        }
        handle_.reset(curl_easy_init());
        if (!handle_) {
            return {
                0,
                makeError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT), request_.url),
                request_.url};
        }
        if (auto configured = configure(*scheme); !configured) {
            return {0, configured.error(), request_.url};
        }
        const CURLcode result = curl_easy_perform(handle_.get());
        if (request_.onProgress) {
            curl_off_t received = 0;
            curl_off_t expected = -1;
            curl_easy_getinfo(handle_.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
            curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            reportProgress(expected, received, true);
        }

        Outcome outcome;
        char* effectiveUrl = nullptr;
        curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &effectiveUrl);
        outcome.url = effectiveUrl != nullptr ? effectiveUrl : request_.url;
        if (tooLarge_ && overflow_ == Overflow::CutAnswer) {
            curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
            outcome.bodyCut = true;
            return outcome;
        }
        if (result != CURLE_OK) {
            std::string description =
                errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(result);
            // As on the original platform, a failed request has no response,
            // even when its headers had arrived before the failure.
            outcome.error = makeError(result, description, outcome.url);
            outcome.error->kind = failureKind(result);
            if (tooLarge_ || result == CURLE_FILESIZE_EXCEEDED) {
                outcome.error->kind = HttpError::Kind::TooLarge;
                outcome.error->localizedDescription = "The answer is larger than " +
                                                      std::to_string(*request_.maximumBodyBytes) +
                                                      " bytes";
            } else if (belowFloor_) {
                outcome.error->kind = HttpError::Kind::TimedOut;
                outcome.error->localizedDescription =
                    "The transfer brought fewer than " +
                    std::to_string(request_.speedFloor->bytesPerSecond) + " bytes a second over " +
                    std::to_string(request_.speedFloor->period.count()) + " seconds";
            }
            return outcome;
        }
        curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
        return outcome;
    }

private:
    // libcurl's result alone does not say whether a proxy stood in the way
    // or whether there was a network at all: a proxy that refuses the tunnel
    // has answered the CONNECT with a status of its own, a connection made
    // through a named proxy is the proxy's, and a connection that found no
    // route to any network leaves ENETUNREACH behind.
    HttpError::Kind failureKind(CURLcode result) const {
        long connectStatus = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_CONNECTCODE, &connectStatus);
        if (connectStatus >= 300 || result == CURLE_COULDNT_RESOLVE_PROXY ||
            result == CURLE_PROXY) {
            return HttpError::Kind::Proxy;
        }
        if (result == CURLE_COULDNT_RESOLVE_HOST) {
            return HttpError::Kind::NameNotFound;
        }
        if (result == CURLE_COULDNT_CONNECT) {
            long osError = 0;
            curl_easy_getinfo(handle_.get(), CURLINFO_OS_ERRNO, &osError);
            if (osError == ENETUNREACH) {
                return HttpError::Kind::NoNetwork;
            }
            return proxy_.empty() ? HttpError::Kind::CouldNotConnect : HttpError::Kind::Proxy;
        }
        return kindOf(result);
    }

    static int onTransferInfo(void* self, curl_off_t expected, curl_off_t received, curl_off_t,
                              curl_off_t) {
        auto& transfer = *static_cast<Transfer*>(self);
        if (transfer.request_.onProgress) {
            transfer.reportProgress(expected, received, false);
        }
        // Non-zero ends the transfer.
        return transfer.keepsAboveTheFloor() ? 0 : 1;
    }

    bool receiveBody(const char* data, std::size_t size) {
        const std::uint64_t before = bodyBytes_;
        bodyBytes_ += size;
        if (request_.maximumBodyBytes && bodyBytes_ > *request_.maximumBodyBytes) {
            tooLarge_ = true;
            // A cut answer keeps one byte past the maximum, so a reader
            // sees that it went past.
            if (overflow_ == Overflow::CutAnswer && !request_.discardBody) {
                const auto kept = *request_.maximumBodyBytes + 1 - before;
                sink_(data, static_cast<std::size_t>(std::min<std::uint64_t>(kept, size)));
            }
            return false;
        }
        return request_.discardBody || sink_(data, size);
    }

    // Samples the body's bytes about once a second and compares the latest
    // with the one a period ago; libcurl calls in at least once a second
    // even while nothing arrives.
    bool keepsAboveTheFloor() {
        if (!request_.speedFloor) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (bodyBytes_ == 0) {
            return true;
        }
        if (samples_.empty()) {
            firstByte_ = now;
        }
        if (samples_.empty() || now - samples_.back().first >= std::chrono::seconds(1)) {
            samples_.emplace_back(now, bodyBytes_);
        }
        const auto period = request_.speedFloor->period;
        if (now - firstByte_ < period) {
            return true;
        }
        // The newest sample at least a period old is where the window starts.
        while (samples_.size() > 1 && now - samples_[1].first >= period) {
            samples_.pop_front();
        }
        const std::uint64_t brought = bodyBytes_ - samples_.front().second;
        const auto windowSeconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - samples_.front().first).count());
        if (brought < request_.speedFloor->bytesPerSecond * windowSeconds) {
            belowFloor_ = true;
            return false;
        }
        return true;
    }

    void reportProgress(curl_off_t expected, curl_off_t received, bool final) {
        const auto now = std::chrono::steady_clock::now();
        if (!final) {
            // Before the answer's headers there is nothing to tell.
            if (received <= 0 && expected <= 0) {
                return;
            }
            if (lastProgress_ && now - *lastProgress_ < kProgressInterval) {
                return;
            }
        }
        lastProgress_ = now;
        const TransferProgress progress{received > 0 ? static_cast<std::uint64_t>(received) : 0,
                                        expected > 0 ? static_cast<std::uint64_t>(expected) : 0};
        try {
            request_.onProgress(progress);
        } catch (...) {
            // An exception must not unwind through libcurl, and a display's
            // failure must not end the transfer.
        }
    }

    template <class T>
    void set(CURLoption option, T value) {
        if (setResult_ == CURLE_OK) {
            setResult_ = curl_easy_setopt(handle_.get(), option, value);
        }
    }

    Result<void, HttpError> configure(const std::string& scheme) {
        set(CURLOPT_URL, request_.url.c_str());
        set(CURLOPT_ERRORBUFFER, errorBuffer_);
        // Time-outs must not rely on SIGALRM, which is process-wide.
        set(CURLOPT_NOSIGNAL, 1L);

        // Ephemeral: a fresh handle per request with no cookie engine, no
        // HSTS or alt-svc cache, no connection reuse and no .netrc.
        set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        set(CURLOPT_FORBID_REUSE, 1L);

        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, request_.followRedirects ? 1L : 0L);
        set(CURLOPT_MAXREDIRS, kMaximumRedirects);
        // A redirect may upgrade to https but never leave it.
        set(CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");

        set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);

        const auto timeout = request_.timeout.count() > 0 ? request_.timeout : kDefaultTimeout;
        const long seconds = static_cast<long>(timeout.count());
        set(CURLOPT_CONNECTTIMEOUT, seconds);
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, seconds);
        if (request_.timeLimit) {
            set(CURLOPT_TIMEOUT_MS,
                static_cast<long>(std::max<std::int64_t>(request_.timeLimit->count(), 1)));
        }
        if (request_.maximumBodyBytes && overflow_ == Overflow::Fail) {
            // Refuses an announced length at once; the body's own count
            // catches what a compressed or unannounced body inflates to.
            set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                               *request_.maximumBodyBytes, INT64_MAX)));
        }

        // Every encoding libcurl can decode, as browsers ask for them.
        set(CURLOPT_ACCEPT_ENCODING, "");

        if (request_.body) {
            // The request object outlives the transfer, so libcurl may read
            // the body from it without a copy.
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
            set(CURLOPT_POSTFIELDS, request_.body->data());
            if (request_.method != "GET" && request_.method != "POST") {
                set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
            }
        } else if (request_.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (request_.method != "GET") {
            set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
        }

        for (const auto& [name, value] : request_.headers) {
            if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
                name.find(':') != std::string::npos) {
                return makeError(CURLE_BAD_FUNCTION_ARGUMENT, "Invalid header field: " + name,
                                 request_.url);
            }
            // "Name;" is libcurl's spelling of a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* appended = curl_slist_append(headers_.get(), line.c_str());
            if (appended == nullptr) {
                return makeError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY),
                                 request_.url);
            }
            headers_.release();
            headers_.reset(appended);
        }
        if (headers_) {
            set(CURLOPT_HTTPHEADER, headers_.get());
        }

        const ProxyRoute route = ProxyResolver::routeFor(request_.url);
        switch (route.kind) {
            case ProxyRoute::Kind::Direct:
                // An empty proxy also keeps libcurl from reading the environment,
                // which the desktop's resolver has already taken into account.
                set(CURLOPT_PROXY, "");
                break;
            case ProxyRoute::Kind::Proxy:
                proxy_ = route.proxy;
                set(CURLOPT_PROXY, proxy_.c_str());
                set(CURLOPT_NOPROXY, "");
                break;
            case ProxyRoute::Kind::Environment:
                break;
        }

        set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
        set(CURLOPT_WRITEFUNCTION, &Transfer::onBodyBytes);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        if (request_.onProgress || request_.speedFloor) {
            set(CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
            set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
            set(CURLOPT_NOPROGRESS, 0L);
        }

        if (setResult_ != CURLE_OK) {
            // A build of libcurl that refuses one of these settings would
            // weaken the request; it is not sent at all.
            return makeError(setResult_, curl_easy_strerror(setResult_), request_.url);
        }
        return {};
    }

    const HttpRequest& request_;
    const Sink& sink_;
    Overflow overflow_;
    std::unique_ptr<CURL, EasyCleanup> handle_;
    std::unique_ptr<curl_slist, SlistFree> headers_;
    std::string proxy_;
    std::optional<std::chrono::steady_clock::time_point> lastProgress_;
    std::uint64_t bodyBytes_ = 0;
    bool tooLarge_ = false;
    bool belowFloor_ = false;
    std::chrono::steady_clock::time_point firstByte_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
    CURLcode setResult_ = CURLE_OK;
    char errorBuffer_[CURL_ERROR_SIZE];
};

HttpResponse sendNow(const HttpRequest& request) {
    HttpResponse response;
    const Sink sink = [&response](const char* data, std::size_t size) {
        response.body.append(data, size);
        return true;
    };
    Outcome outcome = Transfer(request, sink, Transfer::Overflow::CutAnswer).run();
    response.status = outcome.status;
    response.error = std::move(outcome.error);
    response.url = std::move(outcome.url);
    response.bodyCut = outcome.bodyCut;
    if (response.error) {
        response.body.clear();
    }
    return response;
}

// The folder for downloads in progress: private to the user, because the
// files in it are installed and run afterwards.
Result<fs::path> downloadsFolder() {
    const fs::path folder = downloadsFolderPath();
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::fromErrno("Could not create the folder " + folder.string(), errno);
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return Error::fromErrno("Could not read the folder " + folder.string(), errno);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return Error("The download folder " + folder.string() + " is not a folder of this user");
    }
    if ((status.st_mode & ~S_IFMT) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return Error::fromErrno("Could not make the folder " + folder.string() + " private", errno);
    }
    return folder;
}

void downloadNow(const HttpRequest& request,
                 const std::function<void(DownloadResult)>& completion) {
    DownloadResult result;
    auto fail = [&](long code, std::string description, int errorNumber) {
        result.status = 0;
        result.url = request.url;
        result.error = makeError(code, std::move(description), request.url);
        result.error->errorNumber = errorNumber;
        completion(std::move(result));
    };

    const auto folder = downloadsFolder();
    if (!folder) {
        fail(kDownloadFileError, folder.error().text(), folder.error().errorNumber());
        return;
    }
    std::string pattern = (*folder / (downloadFilePrefix() + "XXXXXX")).string();
    // Close-on-exec: a program launched while the body streams in (the agent
    // is started detached) would otherwise hold the file, and its disk space,
    // for as long as it runs.
    UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid()) {
        const int error = errno;
        fail(kDownloadFileError,
             "Could not create a file for the download in " + folder->string() + ": " +
                 errorText(error),
             error);
        return;
    }
    const fs::path path = pattern;

    int writeFailure = 0;
    const Sink sink = [&](const char* data, std::size_t size) {
        if (auto written = writeAll(file.get(), std::string_view(data, size)); !written) {
            writeFailure = written.error().errorNumber();
            return false;
        }
        return true;
    };
    Outcome outcome = Transfer(request, sink, Transfer::Overflow::Fail).run();
    // Closed here rather than by the holder, since close reports a late write
    // failure.
    if (::close(file.release()) != 0 && !outcome.error) {
        const int error = errno;
        outcome.error = makeError(kDownloadFileError,
                                  "Could not write the download: " + errorText(error), outcome.url);
        outcome.error->errorNumber = error;
    }
    if (outcome.error && writeFailure != 0) {
        outcome.error->code = kDownloadFileError;
        outcome.error->kind = HttpError::Kind::File;
        outcome.error->errorNumber = writeFailure;
        outcome.error->localizedDescription =
            "Could not write the download: " + errorText(writeFailure);
    }

    std::error_code ignored;
    result.url = outcome.url;
    if (outcome.error) {
        fs::remove(path, ignored);
        result.error = std::move(outcome.error);
        completion(std::move(result));
        return;
    }
    result.status = outcome.status;
    result.temporaryFile = path;
    try {
        completion(std::move(result));
    } catch (...) {
        fs::remove(path, ignored);
        throw;
    }
    fs::remove(path, ignored);
}

// The destructor waits for every request and its completion, so it must not
// run inside one of them.
class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient() { initialiseCurl(); }
    ~CurlHttpClient() override { waitForPendingRequests(); }
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    HttpResponse send(const HttpRequest& request) override { return sendNow(request); }

    void sendAsync(HttpRequest request, std::function<void(HttpResponse)> completion) override {
        if (!completion) {
            completion = [](HttpResponse) {};
        }
        start([request = std::move(request), completion = std::move(completion)] {
            completion(sendNow(request));
        });
    }

    void download(HttpRequest request, std::function<void(DownloadResult)> completion) override {
        if (!completion) {
            completion = [](DownloadResult) {};
        }
        start([request = std::move(request), completion = std::move(completion)] {
            downloadNow(request, completion);
        });
    }

    void waitForPendingRequests() override {
        std::unique_lock lock(mutex_);
        // A completion that waits cannot wait for itself.
        const std::size_t own = running_.count(std::this_thread::get_id());
        idle_.wait(lock, [&] { return running_.size() == own; });
        std::vector<std::thread> done = std::move(finished_);
        finished_.clear();
        lock.unlock();
        for (auto& thread : done) {
            thread.join();
        }
    }

private:
    // One thread per request, as each runs in its own session: a slow
    // download never holds up a service answer.
    void start(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        std::vector<std::thread> done = std::move(finished_);
        finished_.clear();
        // The new thread takes the lock before it files itself as finished,
        // so it is always in running_ by then.
        std::thread thread([this, work = std::move(work)] {
            struct Finish {
                CurlHttpClient& client;
                ~Finish() { client.finished(std::this_thread::get_id()); }
            } finish{*this};
            // An exception escaping a thread ends the whole process; one from
            // a completion ends only that completion's work.
            try {
                work();
            } catch (...) {
                RUVO_LOG_EXCEPTION();
            }
        });
        const auto id = thread.get_id();
        running_.emplace(id, std::move(thread));
        lock.unlock();
        for (auto& old : done) {
            old.join();
        }
    }

    void finished(std::thread::id id) {
        std::lock_guard lock(mutex_);
        auto found = running_.find(id);
        finished_.push_back(std::move(found->second));
        running_.erase(found);
        idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::thread::id, std::thread> running_;
    std::vector<std::thread> finished_;
};

}  // namespace

HttpError HttpError::unsupportedAddress(std::string localizedDescription, std::string url) {
    return makeError(CURLE_UNSUPPORTED_PROTOCOL, std::move(localizedDescription), std::move(url));
}

std::string HttpError::description() const {
    return "HttpError(code: " + std::to_string(code) + ", description: \"" + localizedDescription +
           "\", failing URL: " + failingUrl + ")";
}

std::unique_ptr<HttpClient> makeCurlHttpClient() {
    return std::make_unique<CurlHttpClient>();
}

}  // namespace platform
