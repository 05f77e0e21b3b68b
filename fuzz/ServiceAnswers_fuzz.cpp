// Feeds arbitrary bodies, as status-200 answers, to the three requests the
// application makes of the service: the custom domain, the update check and
// the agent check, each through its real handler. Beyond crashes, hangs and
// sanitizer reports, it checks that the custom domain only ever becomes a
// host name and that no address stored from an answer is anything but text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ApiHandler.h"
#include "HttpClient.h"
#include "Preferences.h"
#include "Services.h"
#include "SessionDetails.h"
#include "Utils.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string gBody;

// Answers every request with the current input at once, on the calling
// thread; no request leaves the process and no download starts.
class InputHttpClient final : public platform::HttpClient {
public:
    platform::HttpResponse send(const platform::HttpRequest&) override {
        platform::HttpResponse response;
        response.status = 200;
        response.body = gBody;
        return response;
    }
    void sendAsync(platform::HttpRequest request,
                   std::function<void(platform::HttpResponse)> completion) override {
        if (completion) {
            completion(send(request));
        }
    }
    void download(platform::HttpRequest, std::function<void(platform::DownloadResult)>) override {}
    void waitForPendingRequests() override {}
};

bool isPlainHost(std::string_view host) {
    for (const char c : host) {
        if (!(c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return !host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::PreferenceLayers layers;
    layers.managed = "/nonexistent/managed.plist";
    layers.user = "/nonexistent/user.plist";
    layers.system = "/nonexistent/system.plist";
    platform::ServiceSet services = platform::makeDesktopServices(layers);
    services.http = std::make_unique<InputHttpClient>();
    if (!platform::installApplicationServices(std::move(services))) {
        std::abort();
    }
    // The handlers' log lines would flood the fuzzer's output; sanitizers and
    // libFuzzer write to descriptors of their own.
    stdout = std::fopen("/dev/null", "w");
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gBody.assign(reinterpret_cast<const char*>(data), size);
    auto& session = SessionDetails::getInstance();
    session.setWebServerName("pellar.example.test");
    session.setStaticWebServerName("pellar.example.test");
    session.setPellarToken("token");
    session.setLocalRuvoAppVersion("0");
    session.setLocalRuvoPellarAppVersion("1.0.0");
    session.setPellarUpdateNeeded(false);

    Utils::getCustomDomain(platform::applicationServices());
    require(isPlainHost(session.webServerName().value_or("")));

    bool answered = false;
    ApiHandler::getInstance().checkPellarUpdateWithCompletion([&](bool ok) { answered = ok; });
    require(answered);
    answered = false;
    ApiHandler::getInstance().checkRuvoTessroUpdateWithCompletion([&](bool ok) { answered = ok; });
    require(answered);
    return 0;
}
