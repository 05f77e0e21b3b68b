// Feeds the bridge arbitrary messages, several per input so that stores and
// the reads after them meet. Each line of an input is one message:
//
//   NAME SENDER KIND BODY
//
// SENDER is "j" (the trusted join page), "l" (a bundled local page) or
// anything else (a page on a foreign host named after it); KIND is "s" (BODY as text), "j" (BODY
// parsed as JSON, text when it does not parse) or anything else (null).
//
// Every service the flows reach is a fake in memory: no request leaves the
// process and nothing is started. Beyond crashes, hangs and sanitizer
// reports, it checks that a foreign page never gets an answer and that every
// reply is one call of a page function whose argument reads back as JSON.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CredentialStore.h"
#include "HttpClient.h"
#include "NativeMessageHandler.h"
#include "Preferences.h"
#include "ProxySettingsPane.h"
#include "Services.h"
#include "SessionDetails.h"
#include "UrlOpener.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kJoinPage = "https://join.example.test/pellar?pellar_token=t";

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Answers the update check alternately with and without success, so both
// endings of the flows run; completions run at once, on the calling thread.
class FakeHttpClient final : public platform::HttpClient {
public:
    platform::HttpResponse send(const platform::HttpRequest&) override { return {}; }
    void sendAsync(platform::HttpRequest,
                   std::function<void(platform::HttpResponse)> completion) override {
        platform::HttpResponse response;
        if (++requests_ % 2 == 1) {
            response.status = 200;
            response.body = R"({"representation":{"AGENT":{"update_needed":true}}})";
        } else {
            response.status = 503;
        }
        completion(response);
    }
    void download(platform::HttpRequest request,
                  std::function<void(platform::DownloadResult)> completion) override {
        platform::DownloadResult result;
        result.error = platform::HttpError{7, "Could not connect to server", request.url};
        completion(result);
    }
    void waitForPendingRequests() override {}

private:
    unsigned requests_ = 0;
};

class FakeCredentialStore final : public platform::CredentialStore {
public:
    Lookup lookup(const std::string& name) override {
        const auto found = secrets_.find(name);
        return found == secrets_.end() ? Lookup{Status::NotFound, std::nullopt}
                                       : Lookup{Status::Found, found->second};
    }
    bool store(const std::string& name, const std::string& value) override {
        secrets_[name] = value;
        return true;
    }
    bool remove(const std::string& name) override {
        secrets_.erase(name);
        return true;
    }

private:
    std::map<std::string, std::string> secrets_;
};

class IgnoringUrlOpener final : public platform::UrlOpener {
public:
    bool openUrl(const std::string&) override { return true; }
};

class IgnoringProxyPane final : public platform::ProxySettingsPane {
public:
    bool isAvailable() const override { return false; }
    bool open() override { return false; }
};

class RecordingDelegate final : public NativeMessageHandlerDelegate {
public:
    void executeJavaScript(const std::string& script) override { scripts.push_back(script); }
    void updateWindowTitle(const std::string&) override { ++titles; }
    std::vector<std::string> scripts;
    int titles = 0;
};

fs::path gRoot;
std::shared_ptr<RecordingDelegate> gDelegate;
NativeMessageHandler* gBridge = nullptr;

void removeRoot() {
    std::error_code ignored;
    fs::remove_all(gRoot, ignored);
}

bool isUtf8(const std::string& text) {
    try {
        static_cast<void>(json(text).dump());
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// A reply is "window.receiveX(ARGUMENT);" with an argument that is empty or
// one JSON value: the string literals are JSON strings, the objects compact
// JSON.
void checkReply(const std::string& script) {
    static const std::string_view functions[] = {
        "window.receiveRRSessionDigest", "window.receiveActiveSessionKey",
        "window.receiveCustomerDetails", "window.receiveProxyDetails", "window.receiveSystemOs"};
    const auto open = script.find('(');
    require(open != std::string::npos && script.size() >= open + 3);
    require(script.compare(script.size() - 2, 2, ");") == 0);
    const std::string_view function(script.data(), open);
    bool known = false;
    for (const auto candidate : functions) {
        known = known || candidate == function;
    }
    require(known);
    const std::string argument = script.substr(open + 1, script.size() - open - 3);
    if (argument.empty()) {
        return;
    }
    require(argument.find('\n') == std::string::npos && argument.find('\r') == std::string::npos);
    const json value = json::parse(argument, nullptr, false);
    require(!value.is_discarded());
    if (function == "window.receiveRRSessionDigest") {
        // Bytes that are not UTF-8 reach the page replaced, so only a digest
        // that is UTF-8 must come back unchanged.
        const std::string digest = SessionDetails::getInstance().sessionDigest().value_or("");
        require(value.is_string());
        if (isUtf8(digest)) {
            require(value.get<std::string>() == digest);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/ruvo-bridge-fuzz-XXXXXX";
    require(mkdtemp(name) != nullptr);
    gRoot = name;
    std::atexit(removeRoot);
    setenv("HOME", (gRoot / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (gRoot / "home" / ".local" / "share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gRoot / "home" / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (gRoot / "home" / ".cache").c_str(), 1);
    // A failed agent start announces itself on the session bus; with no bus
    // address GLib could try to start one.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    unsetenv("DISPLAY");
    fs::create_directories(gRoot / "home" / ".local" / "share" / "Application Support" /
                           "RuvoMeetingNative");

    platform::PreferenceLayers layers;
    layers.managed = gRoot / "managed" / "managed.plist";
    layers.user = gRoot / "user.plist";
    layers.system = gRoot / "system.plist";
    platform::ServiceSet services = platform::makeDesktopServices(layers);
    services.credentials = std::make_unique<FakeCredentialStore>();
    services.http = std::make_unique<FakeHttpClient>();
    services.urlOpener = std::make_unique<IgnoringUrlOpener>();
    services.proxyPane = std::make_unique<IgnoringProxyPane>();
    if (!platform::installApplicationServices(std::move(services))) {
        std::abort();
    }

    gDelegate = std::make_shared<RecordingDelegate>();
    gBridge = &NativeMessageHandler::shared();
    gBridge->setNativeMessageHandlerDelegate(gDelegate);
    gBridge->trustJoinPageAddress(kJoinPage);
    gBridge->setLocalPagesFolder(gRoot / "Resources");

    // The application's log lines would flood the fuzzer's output. glibc
    // lets the standard streams be re-pointed; libFuzzer took its own copy of
    // the error stream at start-up and sanitizers write to the descriptor,
    // so their reports still arrive.
    stdout = std::fopen("/dev/null", "w");
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (int message = 0; message < 16 && start < input.size(); ++message) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;

        const auto field = [&line](std::size_t& position) {
            const std::size_t space = line.find(' ', position);
            const std::size_t stop = space == std::string_view::npos ? line.size() : space;
            const std::string_view text = line.substr(std::min(position, line.size()),
                                                      stop - std::min(position, line.size()));
            position = stop == line.size() ? line.size() : stop + 1;
            return std::string(text);
        };
        std::size_t position = 0;
        BridgeMessage bridgeMessage;
        bridgeMessage.name = field(position);
        const std::string sender = field(position);
        const std::string kind = field(position);
        const std::string body(line.substr(std::min(position, line.size())));
        const bool trusted = sender == "j" || sender == "l";
        bridgeMessage.senderUrl =
            sender == "j"   ? kJoinPage
            : sender == "l" ? "file://" + (gRoot / "Resources").string() + "/NoInternetPage.html"
                            : "https://" + sender + ".foreign.example/";
        if (kind == "s") {
            bridgeMessage.body = body;
        } else if (kind == "j") {
            bridgeMessage.body = json::parse(body, nullptr, false);
            if (bridgeMessage.body.is_discarded()) {
                bridgeMessage.body = body;
            }
        }

        gDelegate->scripts.clear();
        gDelegate->titles = 0;
        gBridge->handleMessageFromWebView(bridgeMessage);
        // Without delimiters the sender's text stays inside the foreign host.
        if (!trusted && sender.find_first_of("/@:?#[]\\") == std::string::npos) {
            require(gDelegate->scripts.empty() && gDelegate->titles == 0);
        }
        require(gDelegate->scripts.size() <= 1);
        for (const auto& script : gDelegate->scripts) {
            checkReply(script);
        }
    }
    return 0;
}
