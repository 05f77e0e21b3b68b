// The stand-in of the remote-support web service for the test world: HTTPS
// under the service's host names with its built-in answers, and a plain-HTTP
// control port through which tests script answers and read what was asked.

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AgentReports.h"
#include "Endpoints.h"
#include "FileBody.h"
#include "FixtureFolder.h"
#include "Hosts.h"
#include "Listener.h"
#include "Organisations.h"
#include "PageEvents.h"
#include "PageFolder.h"
#include "Query.h"
#include "RequestLog.h"
#include "ScriptBook.h"
#include "Tls.h"

namespace {

using namespace standin;

// Written by hand next to parseOptions, which does not read it: an option added there has to be
// added here too. It goes to stderr both for --help and after a bad command line.
constexpr std::string_view kUsage =
    "usage: ruvo-standin-service --cert FILE --key FILE [--untrusted-cert FILE --untrusted-key "
    "FILE]\n"
    "                            [--address ADDR] [--port N] [--control-port N]\n"
    "                            [--http-port N] [--legacy-tls-address ADDR]\n"
    "                            [--organisations FILE] [--fixtures DIR] [--pages DIR]\n"
    "       ruvo-standin-service --list-hosts [--organisations FILE]\n";

// Keep-alive connections each hold a worker, and scripted delays hold one for
// their whole length; a browser opens several connections at once.
constexpr std::size_t kWorkerThreads = 64;

// What the command line settles, filled in by parseOptions over these defaults. An unset optional
// means that the listener it belongs to is not created at all, whereas the HTTPS and control
// listeners exist on every normal run.
struct Options {
    std::string address = "127.0.0.1";
    int port = 443;
    int controlPort = 8090;
    // A plain-HTTP listener on the same address, so a test can see whether
    // anything reached it: a client must never send there.
    std::optional<int> httpPort;
    // An address whose HTTPS port offers only TLS 1.0 and 1.1.
    std::optional<std::string> legacyTlsAddress;
    // For these four names empty means "not given". parseOptions insists on the first two unless
    // hosts are only being listed, and accepts the untrusted pair only whole, so main can test one
    // name of that pair and use both.
    std::string certificateFile;
    std::string keyFile;
    std::string untrustedCertificateFile;
    std::string untrustedKeyFile;
    std::string organisationsFile = RUVO_STANDIN_ORGANISATIONS;
    // The images and bundles the build made; the service publishes nothing
    // when the folder is empty or missing.
    std::string fixturesFolder = RUVO_STANDIN_FIXTURES;
    // The hosted pages: the join page and the test pages.
    std::string pagesFolder = RUVO_STANDIN_PAGES;
    bool listHosts = false;
};

// Accepts the text only when all of it is a decimal number from 1 to 65535: "8090" passes, while
// "8090x" stops before the end, "0" is below the range and "99999999999" overflows int and comes
// back as an error status. On false the caller's port keeps its earlier value.
bool parsePort(std::string_view text, int& port) {
    int value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// An empty result has two meanings, told apart by error: left empty it means help was asked for,
// and main exits with 0; filled it means a bad command line, and main exits with 2. When an option
// is given twice, the later value replaces the earlier one.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        std::optional<std::string> inlineValue;
        // Splits at the first "=", so "--port=8443" becomes the flag "--port" with the value
        // "8443", and a value may hold further "=" signs: "--key=a=b" gives "a=b". The value is
        // copied out before flag is shortened to the name.
        if (const auto equals = flag.find('='); flag.starts_with("--") && equals != flag.npos) {
            inlineValue = std::string(flag.substr(equals + 1));
            flag = flag.substr(0, equals);
        }
        // The options without a value are dealt with before the value is fetched below; a new
        // switch of this kind belongs here, or it would swallow the argument that follows it.
        if (flag == "--list-hosts") {
            options.listHosts = true;
            continue;
        }
        if (flag == "--help" || flag == "-h") {
            error.clear();
            return std::nullopt;
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < argc) {
            // Takes the next argument as it is, even when it starts with dashes, and moves i past
            // it so that the loop does not read it again as a flag.
            value = argv[++i];
        } else {
            error = std::string(flag) + " needs a value";
            return std::nullopt;
        }
        if (flag == "--address") {
            options.address = value;
        } else if (flag == "--port" || flag == "--control-port") {
            if (!parsePort(value, flag == "--port" ? options.port : options.controlPort)) {
                error = std::string(flag) + ": not a port number: " + value;
                return std::nullopt;
            }
        } else if (flag == "--http-port") {
            // Parsed into a local first, because httpPort must stay unset unless the number is
            // good: merely holding a value is what makes main open the plain listener.
            int port = 0;
            if (!parsePort(value, port)) {
                error = std::string(flag) + ": not a port number: " + value;
                return std::nullopt;
            }
            options.httpPort = port;
        } else if (flag == "--legacy-tls-address") {
            options.legacyTlsAddress = value;
        } else if (flag == "--cert") {
            options.certificateFile = value;
        } else if (flag == "--key") {
            options.keyFile = value;
        } else if (flag == "--untrusted-cert") {
            options.untrustedCertificateFile = value;
        } else if (flag == "--untrusted-key") {
            options.untrustedKeyFile = value;
        } else if (flag == "--organisations") {
            options.organisationsFile = value;
        } else if (flag == "--fixtures") {
            options.fixturesFolder = value;
        } else if (flag == "--pages") {
            options.pagesFolder = value;
        } else {
            error = "unknown option " + std::string(flag);
            return std::nullopt;
        }
    }
    // Listing the hosts opens no port, so it is let through before the certificate checks.
    if (options.listHosts) {
        return options;
    }
    if (options.certificateFile.empty() || options.keyFile.empty()) {
        error = "--cert and --key are required";
        return std::nullopt;
    }
    if (options.untrustedCertificateFile.empty() != options.untrustedKeyFile.empty()) {
        error = "--untrusted-cert and --untrusted-key go together";
        return std::nullopt;
    }
    return options;
}

// Called from the worker threads of several servers at once. The one mutex keeps a line whole, and
// endl flushes it, so a test that follows the output sees each line as it happens.
void logLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cerr << isoTime(std::chrono::system_clock::now()) << " standin: " << line << std::endl;
}

// For a bracketed IPv6 host the colons inside are part of the address, so it is cut after the "]":
// "[::1]:443" gives "[::1]". Otherwise the text is cut at the last colon, and "example.test:443"
// gives "example.test". With no colon rfind returns npos, which makes substr keep the whole name.
std::string hostWithoutPort(std::string_view host) {
    if (host.starts_with('[')) {
        return std::string(host.substr(0, host.find(']') + 1));
    }
    return std::string(host.substr(0, host.rfind(':')));
}

// httplib files the peer's and its own address among the headers; they were
// never sent.
bool isPseudoHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Copies what the log and the script lookup need out of httplib's request, which belongs to
// httplib and lives only as long as the exchange. It works on a request without headers or a
// connection as well, which answerUnreadTarget relies on.
ReceivedRequest receivedRequest(const httplib::Request& request) {
    ReceivedRequest received;
    received.scheme = request.ssl != nullptr ? "https" : "http";
    if (request.has_header("Host")) {
        received.host = hostWithoutPort(request.get_header_value("Host"));
    } else if (request.ssl != nullptr) {
        // Without a Host header the name the client gave in the TLS handshake stands in for it.
        // OpenSSL returns null when the client sent none, and the host then stays empty.
        if (const char* name = SSL_get_servername(request.ssl, TLSEXT_NAMETYPE_host_name)) {
            received.host = name;
        }
    }
    received.method = request.method;
    received.path = request.path;
    received.target = request.target;
    // Everything after the first "?" is the query, later question marks included: "/a?b=1?c=2"
    // gives "b=1?c=2".
    if (const auto question = request.target.find('?'); question != std::string::npos) {
        received.query = request.target.substr(question + 1);
    }
    // A header that was sent more than once is kept once for each time, since httplib holds the
    // headers in a multimap and this is a list of pairs.
    for (const auto& [name, value] : request.headers) {
        if (!isPseudoHeader(name)) {
            received.headers.emplace_back(name, value);
        }
    }
    received.body = request.body;
    received.time = std::chrono::system_clock::now();
    return received;
}

// Header names go through the comparison made for host names, so a change to sameHost also changes
// which headers answerThenClose and answerScripted pick out.
bool iequals(std::string_view a, std::string_view b) {
    return sameHost(a, b);
}

// Moves an answer into the response httplib will send, with a body that
// ends the connection once it is sent: what follows on that connection is
// the rest of a request httplib did not read.
void answerThenClose(httplib::Response& answer, httplib::Response& response) {
    // Content-Type is held back because set_content_provider takes it as an argument, and
    // Content-Length because httplib writes that header itself from the size given below. The
    // other headers pass over unchanged.
    response.status = answer.status;
    std::string contentType = "text/plain";
    for (const auto& [name, value] : answer.headers) {
        if (iequals(name, "Content-Type")) {
            contentType = value;
        } else if (!iequals(name, "Content-Length")) {
            response.set_header(name, value);
        }
    }
    response.set_header("Connection", "close");
    // An answer carries its body either as a provider with a length or as a string, and both are
    // brought to one form here. The size must be read before the string is moved away. The string
    // goes into a shared pointer because httplib calls the provider after this function has
    // returned, and a std::function has to be copyable.
    const auto size = answer.content_provider_ ? answer.content_length_ : answer.body.size();
    auto provider = answer.content_provider_;
    auto body = std::make_shared<std::string>(std::move(answer.body));
    response.set_content_provider(
        size, contentType,
        [provider, body, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t sent = offset;
            // Passes each piece on to httplib's sink and counts it. With 10 bytes in all, a first
            // call that writes 4 leaves sent at 4 and returns true; the next starts at offset 4,
            // writes 6, reaches 10 and returns false. Only write is set on this sink, so a wrapped
            // provider may use no other member of it.
            httplib::DataSink counting;
            counting.write = [&](const char* data, std::size_t bytes) {
                sent += bytes;
                return sink.write(data, bytes);
            };
            const bool written = provider ? provider(offset, length, counting)
                                          : counting.write(body->data() + offset, length);
            // Refusing the last piece, once it is out, makes httplib close
            // the connection instead of reading on.
            return written && sent < size;
        });
}

// The state shared by every listener, and the control routes that change and report it. Requests
// from the service's listeners all enter through handle, or through answerUnreadTarget when
// httplib refused them first, on many worker threads at once.
class Standin {
public:
    Standin(const Organisations& organisations, const std::string& fixturesFolder,
            const std::string& pagesFolder)
        : fixtures_(fixturesFolder),
          pages_(pagesFolder),
          endpoints_(organisations, fixtures_, agentReports_, pages_, pageEvents_) {}

    // Where the HTTPS side can be taken down and brought back.
    void setListener(Listener& listener) { listener_ = &listener; }

    // The steps have an order: the request is recorded before anything can drop it, so tests also
    // find requests that got no answer; an outage comes before the script's delay and answer; and
    // a script with both a delay and a drop waits first and then drops.
    void handle(const httplib::Request& request, httplib::Response& response) {
        auto received = receivedRequest(request);
        // The summary and the script lookup read received, so they come before record takes it by
        // move. The target is passed through redactTarget before it reaches the log.
        const std::string summary = received.method + " " + received.scheme + "://" +
                                    received.host + redactTarget(received.target);
        const Exchange exchange{request, received.host, received.query};
        const auto scripted = scripts_.take(received.method, received.host, received.path);
        requests_.record(std::move(received));

        // A connection kept open from before an outage must not be answered
        // through it either.
        if (listener_ != nullptr && listener_->isDown()) {
            drop(request);
            logLine(summary + " -> dropped (outage)");
            return;
        }
        if (!scripted) {
            endpoints_.answer(exchange, response);
            logLine(summary + " -> " + std::to_string(response.status));
            return;
        }
        // Sleeps on the worker thread that serves this connection, so other connections go on
        // being answered as long as workers are free.
        if (scripted->delay.count() > 0) {
            std::this_thread::sleep_for(scripted->delay);
        }
        if (scripted->drop) {
            drop(request);
            logLine(summary + " -> dropped (scripted)");
            return;
        }
        answerScripted(*scripted, response);
        logLine(summary + " -> " + std::to_string(response.status) + " (scripted)");
    }

    // httplib refuses a request line whose target holds a second "?" before
    // any route sees it, though a query may carry "?"; the application sends
    // one whenever its page path has a query of its own, as it appends
    // "?pellar_token=" regardless. Only the request line has been read then:
    // the request goes on without its headers and body, so its host is
    // unknown.
    bool answerUnreadTarget(const httplib::Request& request, httplib::Response& response) {
        // httplib runs the error handler for ordinary error answers too, including a 404 that
        // handle itself produced. Only a 400 for a target such as "/join?a=1?pellar_token=x", with
        // its two question marks, is taken up here; for the rest false leaves the answer as it is.
        if (response.status != 400 || request.path.empty() ||
            std::count(request.target.begin(), request.target.end(), '?') < 2) {
            return false;
        }
        // A fresh request with just the parts of the request line. It has no connection and no
        // headers, so receivedRequest notes the scheme as "http" and leaves the host empty, and a
        // script has to match on that. The answer is built apart and then carried over, so that
        // the connection can be made to close after it.
        httplib::Request reread;
        reread.method = request.method;
        reread.target = request.target;
        reread.path = request.path;
        reread.version = request.version;
        httplib::Response answer;
        handle(reread, answer);
        answerThenClose(answer, response);
        return true;
    }

    // Registers the control routes on a server of their own. Its requests do not pass through
    // handle, so they are neither recorded nor scripted, and an outage does not stop them: the
    // call that ends one still gets through.
    void serveControl(httplib::Server& control) {
        control.Post("/_control/script",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         std::string error;
                         // The last argument turns exceptions off: bad JSON yields a discarded
                         // value, which is checked before fromJson sees it. The two failures share
                         // the code "bad_script" and differ in the message.
                         const auto json = nlohmann::json::parse(request.body, nullptr, false);
                         auto answer = json.is_discarded() ? std::nullopt
                                                           : ScriptedAnswer::fromJson(json, error);
                         if (!answer) {
                             answerError(response, 400, "bad_script",
                                         json.is_discarded() ? "the body is not JSON" : error);
                             return;
                         }
                         // Logged before the add, which moves the answer away.
                         logLine("control: script " + answer->toJson().dump());
                         scripts_.add(std::move(*answer));
                         answerJson(response, 200, {{"ok", true}});
                     });
        control.Post("/_control/reset",
                     [this](const httplib::Request&, httplib::Response& response) {
                         // Clears what tests script and read back, so that one test does not see
                         // the traces of another. A running outage is not touched: it is ended
                         // through /_control/outage.
                         scripts_.clear();
                         requests_.clear();
                         agentReports_.clear();
                         pageEvents_.clear();
                         logLine("control: reset");
                         answerJson(response, 200, {{"ok", true}});
                     });
        control.Get(
            "/_control/requests", [this](const httplib::Request&, httplib::Response& response) {
                // Requests can hold bytes that are not valid UTF-8, on which dump throws by
                // default; with "replace" they come out as the replacement character and the rest
                // of the log stays readable. The two routes below that return recorded data do the
                // same.
                response.set_content(requests_.toJson().dump(
                                         -1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     "application/json");
            });
        control.Get(
            "/_control/page_events", [this](const httplib::Request&, httplib::Response& response) {
                response.set_content(pageEvents_.toJson().dump(
                                         -1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     "application/json");
            });
        control.Post("/_control/outage", [this](const httplib::Request& request,
                                                httplib::Response& response) {
            const auto json = nlohmann::json::parse(request.body, nullptr, false);
            // The order of the tests matters: json is const, and reading a missing key of a const
            // object with [] is undefined, so contains has to come before the look at "down". A
            // number or a string such as "true" is refused, not converted.
            if (json.is_discarded() || !json.is_object() || !json.contains("down") ||
                !json["down"].is_boolean()) {
                answerError(response, 400, "bad_outage", "the body must be {\"down\": true|false}");
                return;
            }
            const bool down = json["down"].get<bool>();
            std::string error;
            // The outage is logged and confirmed only after setDown has succeeded; a failure is
            // answered with 500 and the reason it gave.
            if (listener_ == nullptr || !listener_->setDown(down, error)) {
                answerError(response, 500, "outage_failed", error);
                return;
            }
            logLine(std::string("control: outage ") + (down ? "begins" : "ends"));
            answerJson(response, 200, {{"ok", true}, {"down", down}});
        });
        control.Get("/_control/agent_reports", [this](const httplib::Request&,
                                                      httplib::Response& response) {
            response.set_content(agentReports_.toJson().dump(
                                     -1, ' ', false, nlohmann::json::error_handler_t::replace),
                                 "application/json");
        });
    }

private:
    static void drop(const httplib::Request& request) {
        // Shutting the socket down makes httplib's own reply fail and close the
        // connection, so the client sees it end with no answer at all.
        if (request.ssl != nullptr) {
            ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
        }
    }

    // Picks one of four sources for the body: a file, the plain text of the script, a compressed
    // generated body or an uncompressed one. All but the plain text are handed over with
    // endWithAnOutage after them, so an outage can cut them short.
    void answerScripted(const ScriptedAnswer& answer, httplib::Response& response) const {
        std::string contentType;
        for (const auto& [name, value] : answer.headers) {
            if (iequals(name, "Content-Type")) {
                contentType = value;
            } else {
                response.set_header(name, value);
            }
        }
        // Comes before the guess at a content type below, which looks at the script's own text and
        // would say nothing about a file; a file without a given type goes out as plain bytes. A
        // file that cannot be read is answered as a bad script, so the test sees the cause.
        if (answer.bodyFile) {
            if (!answerWithFile(response, answer.status, *answer.bodyFile,
                                contentType.empty() ? "application/octet-stream" : contentType,
                                answer.bytesPerSecond.value_or(0))) {
                answerError(response, 500, "bad_script",
                            "cannot read body_file " + *answer.bodyFile);
                return;
            }
            endWithAnOutage(response);
            return;
        }
        // Only when the script names no type. Nested or padded answers count as JSON without a
        // look at the text; otherwise the text itself decides: {"a":1} parses and goes out as
        // JSON, while hello or an empty body goes out as plain text.
        if (contentType.empty()) {
            contentType =
                answer.nestDepth || answer.paddingBytes || nlohmann::json::accept(answer.body)
                    ? "application/json"
                    : "text/plain; charset=utf-8";
        }
        if (!answer.generated) {
            response.status = answer.status;
            response.set_content(answer.body, contentType);
            return;
        }
        BodyReader reader;
        std::size_t size = 0;
        // The size must be that of the bytes really sent, so with gzip it is the compressed length
        // and not that of the generated body. Both readers capture their body by value, because
        // httplib calls them after this function has returned and the scripted answer is gone.
        if (answer.compressed) {
            response.set_header("Content-Encoding", "gzip");
            size = answer.compressed->size();
            reader = [body = answer.compressed](std::size_t offset, char* out, std::size_t length) {
                // Clips the last read to what is left: with 100 bytes in all, a request for 4096
                // at offset 90 copies 10.
                const std::size_t take = std::min(length, body->size() - offset);
                std::copy_n(body->data() + offset, take, out);
                return take;
            };
        } else {
            size = answer.generated->size();
            reader = [body = answer.generated](std::size_t offset, char* out, std::size_t length) {
                return body->read(offset, out, length);
            };
        }
        answerWithReader(response, answer.status, size, contentType, std::move(reader),
                         answer.bytesPerSecond.value_or(0));
        endWithAnOutage(response);
    }

    // A body still on its way when an outage begins is cut off there, as a
    // server that went away would leave it.
    void endWithAnOutage(httplib::Response& response) const {
        // Needs the provider to be in place already, so it is called after the body is set. An
        // answer without one is left alone.
        if (listener_ == nullptr || !response.content_provider_) {
            return;
        }
        // The capture copies the old provider before the assignment replaces it. The outage is
        // looked up on each call, so the cut falls between two pieces; returning false makes
        // httplib give up the body and close the connection.
        response.content_provider_ = [listener = listener_, provider = response.content_provider_](
                                         std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) {
            return !listener->isDown() && provider(offset, length, sink);
        };
    }

    // The order of these members matters: endpoints_ is built from the four above it, so they must
    // be constructed before it and are destroyed after it.
    FixtureFolder fixtures_;
    PageFolder pages_;
    AgentReports agentReports_;
    PageEvents pageEvents_;
    Endpoints endpoints_;
    // Null until main calls setListener. Until then handle and endWithAnOutage act as if there
    // were no outage, and /_control/outage answers with an error.
    Listener* listener_ = nullptr;
    ScriptBook scripts_;
    RequestLog requests_;
};

// Relies on main having blocked both signals before any thread was started: sigwait takes a
// pending signal, and one that is not blocked would end the process by its default action instead.
int waitForStopSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = parseOptions(argc, argv, error);
    if (!options) {
        if (!error.empty()) {
            std::cerr << "ruvo-standin-service: " << error << "\n";
        }
        std::cerr << kUsage;
        return error.empty() ? 0 : 2;
    }
    // Loaded before the hosts are listed, because the list is made from it. From here on a failure
    // to start exits with 1, as against 2 for a bad command line.
    const auto organisations = Organisations::load(options->organisationsFile, error);
    if (!organisations) {
        std::cerr << "ruvo-standin-service: " << error << "\n";
        return 1;
    }
    if (options->listHosts) {
        for (const auto& host : worldHosts(*organisations)) {
            std::cout << host << "\n";
        }
        return 0;
    }

    // A client that hangs up mid-answer must not end the service.
    signal(SIGPIPE, SIG_IGN);
    // Every thread started from here inherits the mask, so only sigwait below
    // sees the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // One name is enough to test, as parseOptions refuses half a pair.
    std::optional<TlsIdentity> untrusted;
    if (!options->untrustedCertificateFile.empty()) {
        untrusted = TlsIdentity{options->untrustedCertificateFile, options->untrustedKeyFile};
    }
    // Declared before the server so that it outlives it: the context's callback refers to this
    // object, which also keeps the untrusted host's context alive. The server is invalid when
    // configure returned false, and the reason is then in error().
    TlsSetup tls({options->certificateFile, options->keyFile}, untrusted, untrustedHost());
    httplib::SSLServer https([&](SSL_CTX& context) { return tls.configure(context); });
    if (!https.is_valid()) {
        std::cerr << "ruvo-standin-service: " << tls.error() << "\n";
        return 1;
    }
    // httplib takes ownership of the queue it is handed.
    https.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // Without it every TLS 1.3 answer waits ~40 ms: Nagle holds the answer's
    // last small record until the client's delayed acknowledgement of the
    // one before. Accepted connections inherit it from the listening socket.
    https.set_tcp_nodelay(true);

    // One object for every listener, so a script added through the control port can answer on any
    // of them and their requests end up in a single log.
    Standin standin(*organisations, options->fixturesFolder, options->pagesFolder);
    // Catch-all routes rather than a pre-routing handler: httplib reads the
    // request body only after pre-routing. Every listener answers alike.
    const auto serveEverything = [&](httplib::Server& server) {
        // The servers keep this handler after serveEverything has returned. It may therefore refer
        // to standin, which lives in main, but not to a local of this lambda.
        const auto handle = [&](const httplib::Request& request, httplib::Response& response) {
            standin.handle(request, response);
        };
        const std::string everyPath = ".*";
        // HEAD needs no line of its own, since httplib sends it through the Get routes.
        server.Get(everyPath, handle);
        server.Post(everyPath, handle);
        server.Put(everyPath, handle);
        server.Patch(everyPath, handle);
        server.Delete(everyPath, handle);
        server.Options(everyPath, handle);
        // The handler type is spelled out because set_error_handler is overloaded and a bare
        // lambda would not say which form is meant. This one returns whether it took the answer
        // over.
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [&](const httplib::Request& request, httplib::Response& response) {
                return standin.answerUnreadTarget(request, response)
                           ? httplib::Server::HandlerResponse::Handled
                           : httplib::Server::HandlerResponse::Unhandled;
            }));
    };
    serveEverything(https);

    TlsSetup legacyTls({options->certificateFile, options->keyFile}, std::nullopt, "",
                       TlsSetup::Versions::LegacyOnly);
    // Empty unless asked for, and built in place with emplace. They stand before extraListeners
    // because the listeners are made on these servers and must be destroyed first.
    std::optional<httplib::SSLServer> legacyHttps;
    std::optional<httplib::Server> plainHttp;
    std::vector<std::unique_ptr<Listener>> extraListeners;
    const auto stopServiceEarly = [] { kill(getpid(), SIGTERM); };
    if (options->legacyTlsAddress) {
        legacyHttps.emplace([&](SSL_CTX& context) { return legacyTls.configure(context); });
        if (!legacyHttps->is_valid()) {
            std::cerr << "ruvo-standin-service: " << legacyTls.error() << "\n";
            return 1;
        }
        serveEverything(*legacyHttps);
        // Uses the same port number as the main HTTPS listener, so the two differ by address
        // alone; given the same address, the second bind would fail.
        extraListeners.push_back(std::make_unique<Listener>(
            *legacyHttps, *options->legacyTlsAddress, options->port, stopServiceEarly));
    }
    if (options->httpPort) {
        plainHttp.emplace();
        serveEverything(*plainHttp);
        extraListeners.push_back(std::make_unique<Listener>(*plainHttp, options->address,
                                                            *options->httpPort, stopServiceEarly));
    }
    // A server with its own worker threads, so tests can still reach it while scripted delays hold
    // the workers of the HTTPS side.
    httplib::Server control;
    control.set_tcp_nodelay(true);
    standin.serveControl(control);

    // A server that stops by itself takes the service down with it.
    const auto stopService = [] { kill(getpid(), SIGTERM); };
    Listener httpsListener(https, options->address, options->port, stopService);
    Listener controlListener(control, options->address, options->controlPort, stopService);
    // Set before any listener starts, so no worker thread can see the pointer change.
    standin.setListener(httpsListener);

    // Both ports are bound before either serves, so a client that reaches the
    // control port can rely on the HTTPS port too.
    if (!httpsListener.bind()) {
        std::cerr << "ruvo-standin-service: cannot listen on " << options->address << ":"
                  << options->port << "\n";
        return 1;
    }
    if (!controlListener.bind()) {
        std::cerr << "ruvo-standin-service: cannot listen on " << options->address << ":"
                  << options->controlPort << "\n";
        return 1;
    }
    for (const auto& listener : extraListeners) {
        if (!listener->bind()) {
            std::cerr << "ruvo-standin-service: cannot listen for a legacy or plain listener\n";
            return 1;
        }
    }
    // The control port starts last, once every other listener has been started; a test may take an
    // answer from it as the sign that the service is ready.
    httpsListener.start();
    for (const auto& listener : extraListeners) {
        listener->start();
    }
    controlListener.start();
    logLine("serving https://" + options->address + ":" + std::to_string(options->port) +
            ", control http://" + options->address + ":" + std::to_string(options->controlPort) +
            ", fixtures from " + options->fixturesFolder + ", pages from " + options->pagesFolder);

    // main does nothing more until a stop signal comes, from outside or from a listener that ended
    // by itself. The control side is then stopped first, before the HTTPS listener that it can
    // take down and bring back.
    const int stopSignal = waitForStopSignal();
    logLine(std::string("stopping on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
    controlListener.stop();
    for (const auto& listener : extraListeners) {
        listener->stop();
    }
    httpsListener.stop();
    return 0;
}
