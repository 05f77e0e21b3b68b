#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpClient.h"

// An HTTP client for unit tests that answers every request with one scripted
// response, on a thread of its own as the real client does, and keeps the
// requests it was asked for. A download gets the response's body in a
// temporary file (removed once the completion returns) or, when the response
// carries an error, that error.
class ScriptedHttpClient final : public platform::HttpClient {
public:
    // Downloads write their files into `downloadFolder`, which must exist
    // when one is started.
    explicit ScriptedHttpClient(platform::HttpResponse answer,
                                std::filesystem::path downloadFolder = {});
    ~ScriptedHttpClient() override;

    // A response with just a status and a body.
    static platform::HttpResponse answer(long status, std::string body);

    // Answers the requests that follow with `response` instead.
    void setAnswer(platform::HttpResponse response);

    std::vector<platform::HttpRequest> requests();

    platform::HttpResponse send(const platform::HttpRequest& request) override;
    void sendAsync(platform::HttpRequest request,
                   std::function<void(platform::HttpResponse)> completion) override;
    void download(platform::HttpRequest request,
                  std::function<void(platform::DownloadResult)> completion) override;
    // Completions may start further requests: this drains until none is left.
    void waitForPendingRequests() override;

    // Runs on the caller's thread as each asynchronous request is sent, so a
    // test can see the state the request was made in.
    std::function<void()> onSend;

private:
    platform::HttpResponse answer_;
    std::filesystem::path downloadFolder_;
    std::mutex lock_;
    std::vector<platform::HttpRequest> requests_;
    std::vector<std::thread> threads_;
};
