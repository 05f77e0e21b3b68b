#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "FreshProcess.h"
#include "HttpClient.h"
#include "LogCapture.h"
#include "LoopbackPort.h"
#include "ProxyResolver.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DownloadResult;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::ProxyResolver;
using platform::ProxyRoute;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Leaves the test's own requests to 127.0.0.1 untouched by whatever proxy the
// developer's shell names.
void clearProxyEnvironment() {
    for (const char* name : kProxyVariables) {
        unsetenv(name);
    }
}

// How much resident memory a 64 MiB download may add: a quarter of the body,
// or half under AddressSanitizer, whose quarantine keeps freed blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kAllowedGrowthKiB = 32 * 1024;
#else
constexpr long kAllowedGrowthKiB = 16 * 1024;
#endif

// The n-th byte of the generated download body.
char bodyByte(std::size_t index) {
    return static_cast<char>((index * 131 + index / 4096) & 0xff);
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// A plain-HTTP server on 127.0.0.1 with the handful of answers the tests need.
class LocalServer {
public:
    LocalServer() {
        server_.Get("/ok", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                userAgent_ = request.get_header_value("User-Agent");
            }
            response.set_content("hello", "text/plain");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("nope", "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/ok", 302);
        });
        server_.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/loop", 302);
        });
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            for (int i = 0; i < 100 && !stopping_; ++i) {
                std::this_thread::sleep_for(50ms);
            }
            response.set_content("late", "text/plain");
        });
        // A byte every 250 ms for 2.5 s: slow, but never idle for a second.
        server_.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream",
                [count = 0](std::size_t, httplib::DataSink& sink) mutable {
                    if (count++ == 10) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(250ms);
                    return sink.write("x", 1);
                });
        });
        // Two MiB with a length, in pieces 10 ms apart: about 0.7 s.
        server_.Get("/paced", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                kPacedSize, "application/octet-stream",
                [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(10ms);
                    const std::string piece(std::min<std::size_t>(length, 32 * 1024),
                                            bodyByte(offset));
                    return sink.write(piece.data(), piece.size());
                });
        });
        server_.Get("/large", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                kLargeSize, "application/octet-stream",
                [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // On the stack, so the server side allocates nothing per
                    // piece and the memory figure shows the client alone.
                    std::array<char, 64 * 1024> chunk;
                    const std::size_t size = std::min(length, chunk.size());
                    for (std::size_t i = 0; i < size; ++i) {
                        chunk[i] = bodyByte(offset + i);
                    }
                    return sink.write(chunk.data(), size);
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~LocalServer() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    std::string userAgent() const {
        std::lock_guard lock(mutex_);
        return userAgent_;
    }

    static constexpr std::size_t kLargeSize = 64u * 1024 * 1024;
    static constexpr std::size_t kPacedSize = 2u * 1024 * 1024;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::string userAgent_;
};

// A bare TCP listener on 127.0.0.1 that hands every connection to `handler`
// on its own thread and closes it afterwards: a fake proxy, or a server that
// misbehaves in ways an HTTP library will not.
class RawListener {
public:
    explicit RawListener(std::function<void(int)> handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~RawListener() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }

    // Reads up to and including the first "\r\n" (or until the peer stops).
    static std::string readLine(int fd) {
        std::string line;
        char c = 0;
        while (line.size() < 8192 && ::recv(fd, &c, 1, 0) == 1) {
            line.push_back(c);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
                line.resize(line.size() - 2);
                break;
            }
        }
        return line;
    }
    static std::string readBytes(int fd, std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    static void sendText(int fd, std::string_view text) {
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) {
                continue;
            }
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection >= 0) {
                handler_(connection);
                ::close(connection);
            }
        }
    }

    std::function<void(int)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Records what each client asked of it and refuses to carry anything: the
// first line of an HTTP proxy request, or "SOCKS5 host:port" for a SOCKS5
// connection request.
class FakeProxy {
public:
    FakeProxy()
        : listener_([this](int fd) {
              const std::string first = RawListener::readBytes(fd, 1);
              if (first == "\x05") {
                  record(socksRequest(fd));
                  // "Connection not allowed by ruleset", once it is recorded.
                  RawListener::sendText(fd, std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10));
                  return;
              }
              record(first + RawListener::readLine(fd));
              RawListener::sendText(fd,
                                    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n");
          }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    int port() const { return listener_.port(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static std::string socksRequest(int fd) {
        const std::string methodCount = RawListener::readBytes(fd, 1);
        if (methodCount.empty()) {
            return "SOCKS5 (no greeting)";
        }
        RawListener::readBytes(fd, static_cast<unsigned char>(methodCount[0]));
        RawListener::sendText(fd, std::string("\x05\x00", 2));
        const std::string head = RawListener::readBytes(fd, 4);
        if (head.size() < 4) {
            return "SOCKS5 (no request)";
        }
        std::string target;
        if (head[3] == '\x03') {
            const std::string length = RawListener::readBytes(fd, 1);
            target = RawListener::readBytes(
                fd, length.empty() ? 0 : static_cast<unsigned char>(length[0]));
        } else {
            target = "(an address, not a name)";
        }
        const std::string port = RawListener::readBytes(fd, 2);
        const int portNumber = port.size() == 2 ? static_cast<unsigned char>(port[0]) * 256 +
                                                      static_cast<unsigned char>(port[1])
                                                : 0;
        return "SOCKS5 " + target + ":" + std::to_string(portNumber);
    }

    void record(std::string line) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    RawListener listener_;
};

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

class HttpClientTest : public testing::Test {
protected:
    void SetUp() override { clearProxyEnvironment(); }

    TempFolder home_;
    ScopedHome scopedHome_{home_.path()};
    LocalServer server_;
    std::unique_ptr<HttpClient> client_ = platform::makeCurlHttpClient();
};

TEST_F(HttpClientTest, sendReturnsStatusBodyAndSendsHeaders) {
    HttpRequest request = get(server_.url("/ok"));
    request.headers.emplace_back("User-Agent", "Tester 1.0");
    const HttpResponse ok = client_->send(request);
    EXPECT_FALSE(ok.error) << ok.error->description();
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(ok.url, server_.url("/ok"));
    EXPECT_EQ(server_.userAgent(), "Tester 1.0");

    // An error status is an answer, not an error.
    const HttpResponse missing = client_->send(get(server_.url("/missing")));
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "nope");
}

TEST_F(HttpClientTest, followsRedirectsToTheFinalAnswerUnlessToldNotTo) {
    const HttpResponse followed = client_->send(get(server_.url("/redirect")));
    EXPECT_FALSE(followed.error);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "hello");
    EXPECT_EQ(followed.url, server_.url("/ok"));

    HttpRequest request = get(server_.url("/redirect"));
    request.followRedirects = false;
    const HttpResponse notFollowed = client_->send(request);
    EXPECT_FALSE(notFollowed.error);
    EXPECT_EQ(notFollowed.status, 302);
    EXPECT_EQ(notFollowed.url, server_.url("/redirect"));

    const HttpResponse loop = client_->send(get(server_.url("/loop")));
    ASSERT_TRUE(loop.error);
    EXPECT_EQ(loop.status, 0);
}

TEST_F(HttpClientTest, idleTimeOutEndsAStalledRequestButNotASlowOne) {
    HttpRequest stalled = get(server_.url("/stall"));
    stalled.timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = client_->send(stalled);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, 28) << response.error->description();
    EXPECT_EQ(response.error->kind, platform::HttpError::Kind::TimedOut);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error->failingUrl, stalled.url);
    EXPECT_LT(elapsed, 3s);

    // The time-out is for silence, not for the whole transfer. (libcurl
    // measures the speed once a second, so a 1-second limit would race.)
    HttpRequest trickle = get(server_.url("/trickle"));
    trickle.timeout = 2s;
    const HttpResponse slow = client_->send(trickle);
    EXPECT_FALSE(slow.error) << slow.error->description();
    EXPECT_EQ(slow.body, std::string(10, 'x'));
}

struct FailureCase {
    const char* name;
    // What the server does with the connection; null: nothing listens.
    std::function<void(int)> serve;
    platform::HttpError::Kind kind;

    friend std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
        return out << c.name;
    }
};

class HttpClientFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(HttpClientFailureTest, failedConnectionsAreErrorsWithoutStatus) {
    clearProxyEnvironment();
    std::optional<RawListener> listener;
    int port = 0;
    if (GetParam().serve) {
        listener.emplace(GetParam().serve);
        port = listener->port();
    } else {
        port = freeLoopbackPort();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    const auto client = platform::makeCurlHttpClient();
    const HttpResponse response = client->send(get(url));
    ASSERT_TRUE(response.error);
    EXPECT_NE(response.error->code, 0);
    EXPECT_EQ(response.error->kind, GetParam().kind);
    EXPECT_FALSE(response.error->localizedDescription.empty());
    EXPECT_EQ(response.error->failingUrl, url);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
    const std::string whole = response.error->description();
    EXPECT_NE(whole.find(response.error->localizedDescription), std::string::npos) << whole;
    EXPECT_NE(whole.find(url), std::string::npos) << whole;
}

INSTANTIATE_TEST_SUITE_P(
    Connections, HttpClientFailureTest,
    testing::Values(FailureCase{"nothingListening", nullptr, HttpError::Kind::CouldNotConnect},
                    FailureCase{"closedWithoutAnswer", [](int fd) { RawListener::readLine(fd); },
                                HttpError::Kind::Transport},
                    FailureCase{"closedInTheBody",
                                [](int fd) {
                                    RawListener::readLine(fd);
                                    RawListener::sendText(
                                        fd,
                                        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                                        "only a little");
                                },
                                HttpError::Kind::Transport}),
    [](const testing::TestParamInfo<FailureCase>& caseInfo) {
        return std::string(caseInfo.param.name);
    });

TEST(HttpClientAddressTest, refusesAddressesThatAreNotHttpOrHttps) {
    const auto client = platform::makeCurlHttpClient();
    for (const std::string url :
         {"file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1/ok", "", "https://"}) {
        const HttpResponse response = client->send(get(url));
        ASSERT_TRUE(response.error) << url;
        EXPECT_EQ(response.status, 0) << url;
        EXPECT_TRUE(response.body.empty()) << url;
        EXPECT_EQ(response.error->failingUrl, url);
        EXPECT_EQ(response.error->kind, platform::HttpError::Kind::UnsupportedAddress) << url;
    }
}

TEST_F(HttpClientTest, asyncCompletionRunsOnAnotherThreadAndIsAwaited) {
    const auto caller = std::this_thread::get_id();
    std::promise<std::thread::id> completionThread;
    std::atomic<int> completed{0};
    client_->sendAsync(get(server_.url("/ok")), [&](HttpResponse response) {
        EXPECT_EQ(response.status, 200);
        completionThread.set_value(std::this_thread::get_id());
        ++completed;
    });
    client_->download(get(server_.url("/ok")), [&](DownloadResult result) {
        EXPECT_EQ(result.status, 200);
        EXPECT_NE(std::this_thread::get_id(), caller);
        ++completed;
    });
    client_->waitForPendingRequests();
    EXPECT_EQ(completed, 2);
    EXPECT_NE(completionThread.get_future().get(), caller);
}

TEST_F(HttpClientTest, destroyingTheClientWaitsForRequestsAndTheirFollowUps) {
    std::atomic<bool> followUpDone{false};
    HttpClient* client = client_.get();
    // A completion that starts the next request, as the agent chain does.
    client->sendAsync(get(server_.url("/trickle")), [&, client](HttpResponse first) {
        EXPECT_EQ(first.status, 200);
        client->sendAsync(get(server_.url("/ok")), [&](HttpResponse second) {
            EXPECT_EQ(second.status, 200);
            followUpDone = true;
        });
    });
    client_.reset();
    EXPECT_TRUE(followUpDone);
}

TEST_F(HttpClientTest, anExceptionInACompletionIsLoggedAndEndsOnlyThatCompletion) {
    LogCapture log;
    client_->sendAsync(get(server_.url("/ok")),
                       [](HttpResponse) { throw std::runtime_error("answer handler failed"); });
    fs::path file;
    client_->download(get(server_.url("/ok")), [&](DownloadResult result) {
        file = result.temporaryFile;
        throw std::runtime_error("download handler failed");
    });
    client_->waitForPendingRequests();

    EXPECT_EQ(client_->send(get(server_.url("/ok"))).status, 200);
    for (const char* description : {"answer handler failed", "download handler failed"}) {
        EXPECT_TRUE(log.contains("EXCEPTION ************************ \n Description :  " +
                                 std::string(description) + " // Call Stack Symbol : "))
            << log.text();
    }
    ASSERT_FALSE(file.empty());
    EXPECT_FALSE(fs::exists(file));
}

// A program started while a download runs (the agent is launched detached)
// must inherit neither the file the body streams to nor the connection.
TEST_F(HttpClientTest, theDownloadFileAndConnectionAreClosedOnExec) {
    const fs::path folder = home_ / ".cache" / RUVO_APP_ID / "downloads";
    client_->download(get(server_.url("/trickle")), [](DownloadResult) {});

    // The descriptor's flags, as long as it still names the same thing.
    auto flagsOf = [](const fs::path& entry, const fs::path& target) -> std::optional<int> {
        const int flags = ::fcntl(std::stoi(entry.filename()), F_GETFD);
        std::error_code error;
        if (flags < 0 || fs::read_symlink(entry, error) != target || error) {
            return std::nullopt;
        }
        return flags;
    };
    auto peerPort = [](int fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const bool connected =
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET;
        return connected ? ntohs(peer.sin_port) : 0;
    };
    std::optional<int> fileFlags;
    std::optional<int> connectionFlags;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!fileFlags || !connectionFlags) && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const fs::path target = fs::read_symlink(entry.path(), error);
            if (error) {
                continue;
            }
            if (target.parent_path() == folder) {
                fileFlags = flagsOf(entry.path(), target);
            } else if (target.string().rfind("socket:", 0) == 0 &&
                       peerPort(std::stoi(entry.path().filename())) == server_.port()) {
                connectionFlags = flagsOf(entry.path(), target);
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    client_->waitForPendingRequests();
    ASSERT_TRUE(fileFlags) << "the download file was never seen open";
    ASSERT_TRUE(connectionFlags) << "the connection was never seen open";
    EXPECT_NE(*fileFlags & FD_CLOEXEC, 0);
    EXPECT_NE(*connectionFlags & FD_CLOEXEC, 0);
}

TEST_F(HttpClientTest, downloadStreamsALargeBodyToAPrivateFileRemovedAfterwards) {
    std::atomic<bool> sampling{true};
    std::atomic<long> peakKiB{0};
    const long baselineKiB = residentKiB();
    std::thread sampler([&] {
        while (sampling) {
            peakKiB = std::max(peakKiB.load(), residentKiB());
            std::this_thread::sleep_for(5ms);
        }
    });

    fs::path file;
    bool contentMatches = false;
    std::uintmax_t size = 0;
    fs::perms folderPerms{};
    fs::perms filePerms{};
    client_->download(get(server_.url("/large")), [&](DownloadResult result) {
        ASSERT_FALSE(result.error) << result.error->description();
        EXPECT_EQ(result.status, 200);
        file = result.temporaryFile;
        size = fs::file_size(file);
        folderPerms = fs::status(file.parent_path()).permissions();
        filePerms = fs::status(file).permissions();
        std::ifstream in(file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        std::size_t offset = 0;
        contentMatches = true;
        while (in && contentMatches) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
                if (chunk[static_cast<std::size_t>(i)] != bodyByte(offset)) {
                    contentMatches = false;
                    break;
                }
            }
        }
    });
    client_->waitForPendingRequests();
    sampling = false;
    sampler.join();

    EXPECT_EQ(size, LocalServer::kLargeSize);
    EXPECT_TRUE(contentMatches);
    EXPECT_EQ(file.parent_path(), home_ / ".cache" / RUVO_APP_ID / "downloads");
    EXPECT_EQ(folderPerms, fs::perms::owner_all);
    EXPECT_EQ(filePerms, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(file));
    const long growthKiB = peakKiB - baselineKiB;
    RecordProperty("residentGrowthKiB", std::to_string(growthKiB));
    EXPECT_LT(growthKiB, kAllowedGrowthKiB) << "resident memory grew by " << growthKiB << " KiB";
}

TEST_F(HttpClientTest, downloadReportsErrorsAndKeepsAnyStatus) {
    const std::string url = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/image";
    std::optional<DownloadResult> failed;
    client_->download(get(url), [&](DownloadResult result) { failed = std::move(result); });
    std::string missingBody;
    std::optional<DownloadResult> missing;
    client_->download(get(server_.url("/missing")), [&](DownloadResult result) {
        missingBody = readWholeFile(result.temporaryFile);
        missing = std::move(result);
    });
    client_->waitForPendingRequests();

    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->status, 0);
    EXPECT_EQ(failed->error->failingUrl, url);
    EXPECT_TRUE(failed->temporaryFile.empty());

    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->error);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missingBody, "nope");

    const fs::path folder = home_ / ".cache" / RUVO_APP_ID / "downloads";
    EXPECT_TRUE(fs::is_empty(folder)) << "a download file was left behind";
}

// The progress a download reported, with when each report came and whether
// one came after the completion had run.
struct ProgressLog {
    using Clock = std::chrono::steady_clock;

    std::function<void(const platform::TransferProgress&)> recorder() {
        return [this](const platform::TransferProgress& progress) {
            std::lock_guard lock(mutex);
            lateReports += completed ? 1 : 0;
            reports.push_back({Clock::now(), progress});
        };
    }
    std::function<void(DownloadResult)> completion() {
        return [this](DownloadResult result) {
            std::lock_guard lock(mutex);
            completed = true;
            error = result.error.has_value();
        };
    }

    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, platform::TransferProgress>> reports;
    bool completed = false;
    bool error = false;
    int lateReports = 0;
};

TEST_F(HttpClientTest, downloadProgressIsPacedMonotonicAndFullBeforeTheCompletion) {
    ProgressLog log;
    HttpRequest request = get(server_.url("/paced"));
    request.onProgress = log.recorder();
    const auto started = ProgressLog::Clock::now();
    client_->download(request, log.completion());
    client_->waitForPendingRequests();
    const auto elapsed = ProgressLog::Clock::now() - started;
    std::this_thread::sleep_for(50ms);

    std::lock_guard lock(log.mutex);
    ASSERT_TRUE(log.completed);
    ASSERT_FALSE(log.error);
    EXPECT_EQ(log.lateReports, 0) << "progress was reported after the completion";
    ASSERT_GE(log.reports.size(), 3u);
    EXPECT_EQ(log.reports.back().second.received, LocalServer::kPacedSize);
    for (std::size_t i = 0; i < log.reports.size(); ++i) {
        const auto& [time, progress] = log.reports[i];
        EXPECT_EQ(progress.expected, LocalServer::kPacedSize) << "report " << i;
        if (i == 0) {
            continue;
        }
        EXPECT_GE(progress.received, log.reports[i - 1].second.received) << "report " << i;
        // The final report comes whenever the transfer ends.
        if (i + 1 < log.reports.size()) {
            EXPECT_GE(time - log.reports[i - 1].first, 90ms) << "report " << i;
        }
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    EXPECT_LE(static_cast<double>(log.reports.size()), seconds * 10 + 2);
    RecordProperty("reportsPerSecond", std::to_string(log.reports.size() / seconds));
}

TEST_F(HttpClientTest, downloadProgressWithoutALengthExpectsNothing) {
    ProgressLog log;
    HttpRequest request = get(server_.url("/trickle"));
    request.onProgress = log.recorder();
    client_->download(request, log.completion());
    client_->waitForPendingRequests();

    std::lock_guard lock(log.mutex);
    ASSERT_FALSE(log.reports.empty());
    for (const auto& [time, progress] : log.reports) {
        EXPECT_EQ(progress.expected, 0u);
    }
    EXPECT_EQ(log.reports.back().second.received, 10u);
    EXPECT_GE(log.reports.size(), 3u) << "a slow body is reported while it arrives";
}

TEST(ProxyResolverTest, mapsGioProxiesToLibcurlForms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"direct://", ""},
        {"http://proxy.test:3128", "http://proxy.test:3128"},
        {"http://user:secret@proxy.test:3128", "http://user:secret@proxy.test:3128"},
        {"https://proxy.test:443", "https://proxy.test:443"},
        {"socks4://proxy.test:1080", "socks4://proxy.test:1080"},
        {"socks4a://proxy.test:1080", "socks4a://proxy.test:1080"},
        {"socks5://proxy.test:1080", "socks5h://proxy.test:1080"},
        {"SOCKS5://proxy.test:1080", "socks5h://proxy.test:1080"},
        {"socks://proxy.test:1080", std::nullopt},
        {"ftp://proxy.test:21", std::nullopt},
        {"http://", std::nullopt},
        {"proxy.test:3128", std::nullopt},
    };
    for (const auto& [gio, curl] : cases) {
        EXPECT_EQ(ProxyResolver::curlProxyFor(gio), curl) << gio;
    }

    using Kind = ProxyRoute::Kind;
    EXPECT_EQ(ProxyResolver::routeFromAnswer({"socks://a:1", "socks5://b:2", "http://c:3"}),
              (ProxyRoute{Kind::Proxy, "socks5h://b:2"}));
    EXPECT_EQ(ProxyResolver::routeFromAnswer({"direct://"}), (ProxyRoute{Kind::Direct, ""}));
    EXPECT_EQ(ProxyResolver::routeFromAnswer({"socks://a:1"}), (ProxyRoute{Kind::Direct, ""}));
    EXPECT_EQ(ProxyResolver::routeFromAnswer({}), (ProxyRoute{Kind::Direct, ""}));
}

// The default proxy resolver is chosen once per process, so each of these
// runs in a process of its own with the environment it sets first.

void expectProxied(HttpClient& client, const FakeProxy& proxy) {
    const HttpResponse plain = client.send(get("http://service.example.test/path?q=1"));
    const HttpResponse secure = client.send(get("https://service.example.test/path"));
    EXPECT_TRUE(plain.error || plain.status == 403);
    ASSERT_TRUE(secure.error);
    EXPECT_EQ(secure.error->kind, HttpError::Kind::Proxy) << secure.error->description();
    EXPECT_EQ(secure.status, 0);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET http://service.example.test/path?q=1 HTTP/1.1");
    EXPECT_EQ(requests[1], "CONNECT service.example.test:443 HTTP/1.1");
}

struct EnvironmentCase {
    const char* name;
    // GIO_USE_PROXY_RESOLVER, or null for the default choice.
    const char* resolver;

    friend std::ostream& operator<<(std::ostream& out, const EnvironmentCase& c) {
        return out << c.name;
    }
};

class EnvironmentProxyTest : public testing::TestWithParam<EnvironmentCase> {};

// With glib-networking the default (libproxy) resolver reads the variables;
// with only GLib's dummy resolver, libcurl must still honour them.
TEST_P(EnvironmentProxyTest, environmentProxiesCarryHttpAndHttpsRequests) {
    runInFreshProcess([&] {
        clearProxyEnvironment();
        unsetenv("XDG_CURRENT_DESKTOP");
        if (GetParam().resolver != nullptr) {
            setenv("GIO_USE_PROXY_RESOLVER", GetParam().resolver, 1);
        }
        FakeProxy proxy;
        setenv("http_proxy", proxy.url().c_str(), 1);
        setenv("https_proxy", proxy.url().c_str(), 1);
        setenv("no_proxy", "localhost,excluded.example.test", 1);
        const auto client = platform::makeCurlHttpClient();
        expectProxied(*client, proxy);

        // no_proxy sends the request straight to the (unresolvable) host.
        const HttpResponse excluded = client->send(get("http://excluded.example.test/"));
        EXPECT_TRUE(excluded.error);
        EXPECT_EQ(proxy.requests().size(), 2u);
    });
}

INSTANTIATE_TEST_SUITE_P(Resolvers, EnvironmentProxyTest,
                         testing::Values(EnvironmentCase{"defaultResolver", nullptr},
                                         EnvironmentCase{"dummyResolver", "dummy"}),
                         [](const testing::TestParamInfo<EnvironmentCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// The GNOME resolver reads the desktop's proxy settings; a key file stands in
// for the desktop's settings database.
void useGnomeProxySettings(const fs::path& configHome, const std::string& settings) {
    writeWholeFile(configHome / "glib-2.0/settings/keyfile", settings);
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
}

bool gnomeResolverAvailable() {
    return fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml") &&
           (fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libgiognomeproxy.so") ||
            fs::exists("/usr/lib/gio/modules/libgiognomeproxy.so"));
}

TEST(DesktopProxyTest, desktopSettingsDecideOverTheEnvironment) {
    if (!gnomeResolverAvailable()) {
        GTEST_SKIP() << "needs glib-networking and gsettings-desktop-schemas";
    }
    runInFreshProcess([&] {
        clearProxyEnvironment();
        TempFolder folder;
        LocalServer server;
        FakeProxy desktopProxy;
        FakeProxy environmentProxy;
        const std::string port = std::to_string(desktopProxy.port());
        useGnomeProxySettings(folder.path(),
                              "[system/proxy]\n"
                              "mode='manual'\n"
                              "ignore-hosts=['127.0.0.1']\n"
                              "[system/proxy/http]\n"
                              "host='127.0.0.1'\n"
                              "port=" +
                                  port +
                                  "\n"
                                  "[system/proxy/https]\n"
                                  "host='127.0.0.1'\n"
                                  "port=" +
                                  port + "\n");
        setenv("http_proxy", environmentProxy.url().c_str(), 1);
        setenv("https_proxy", environmentProxy.url().c_str(), 1);

        const auto client = platform::makeCurlHttpClient();
        expectProxied(*client, desktopProxy);
        // An ignored host goes direct, though the environment names a proxy.
        const HttpResponse direct = client->send(get(server.url("/ok")));
        EXPECT_EQ(direct.status, 200);
        EXPECT_TRUE(environmentProxy.requests().empty());
    });
}

TEST(DesktopProxyTest, socksProxyResolvesNamesAtTheProxy) {
    if (!gnomeResolverAvailable()) {
        GTEST_SKIP() << "needs glib-networking and gsettings-desktop-schemas";
    }
    runInFreshProcess([&] {
        clearProxyEnvironment();
        TempFolder folder;
        FakeProxy proxy;
        useGnomeProxySettings(folder.path(),
                              "[system/proxy]\n"
                              "mode='manual'\n"
                              "[system/proxy/socks]\n"
                              "host='127.0.0.1'\n"
                              "port=" +
                                  std::to_string(proxy.port()) + "\n");
        const auto client = platform::makeCurlHttpClient();
        const HttpResponse response = client->send(get("https://service.example.test/path"));
        EXPECT_TRUE(response.error);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{"SOCKS5 service.example.test:443"});
    });
}

}  // namespace
