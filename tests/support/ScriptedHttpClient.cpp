/*
 * Answers each request with the current answer_ and logs it in requests_. send() returns the
 * answer directly, while sendAsync() and download() copy it when called and hand it to a new
 * thread, so a later setAnswer() does not change them. lock_ guards the answer, the log and the
 * thread list; completions run without holding it, so they may call back into the client.
 */
#include "ScriptedHttpClient.h"

#include <string>
#include <utility>

#include "Files.h"

ScriptedHttpClient::ScriptedHttpClient(platform::HttpResponse answer,
                                       std::filesystem::path downloadFolder)
    : answer_(std::move(answer)), downloadFolder_(std::move(downloadFolder)) {}

ScriptedHttpClient::~ScriptedHttpClient() {
    // Destroying a std::thread that is still joinable terminates the program, so the threads are
    // joined before the members go.
    waitForPendingRequests();
}

platform::HttpResponse ScriptedHttpClient::answer(long status, std::string body) {
    platform::HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

void ScriptedHttpClient::setAnswer(platform::HttpResponse response) {
    std::lock_guard guard(lock_);
    answer_ = std::move(response);
}

std::vector<platform::HttpRequest> ScriptedHttpClient::requests() {
    std::lock_guard guard(lock_);
    return requests_;
}

platform::HttpResponse ScriptedHttpClient::send(const platform::HttpRequest& request) {
    std::lock_guard guard(lock_);
    requests_.push_back(request);
    return answer_;
}

void ScriptedHttpClient::sendAsync(platform::HttpRequest request,
                                   std::function<void(platform::HttpResponse)> completion) {
    // Called before the lock is taken, so the hook may call requests() or setAnswer(), the latter
    // even for this very request.
    if (onSend) {
        onSend();
    }
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(request));
    threads_.emplace_back([completion, response = answer_] { completion(response); });
}

void ScriptedHttpClient::download(platform::HttpRequest request,
                                  std::function<void(platform::DownloadResult)> completion) {
    std::lock_guard guard(lock_);
    // The number of requests logged so far keeps the name unique within this client: after two
    // earlier requests the file is download-2.
    const auto file = downloadFolder_ / ("download-" + std::to_string(requests_.size()));
    platform::DownloadResult result;
    result.status = answer_.status;
    result.error = answer_.error;
    result.url = request.url;
    requests_.push_back(std::move(request));
    threads_.emplace_back([completion, result, file, body = answer_.body]() mutable {
        if (!result.error) {
            writeWholeFile(file, body);
            result.temporaryFile = file;
        }
        completion(result);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    });
}

void ScriptedHttpClient::waitForPendingRequests() {
    for (;;) {
        std::vector<std::thread> running;
        {
            std::lock_guard guard(lock_);
            // The threads are joined without the lock, which a completion needs to start another
            // request; the next round picks up the thread it added. Must not be called from a
            // completion, whose thread would then join itself.
            running.swap(threads_);
        }
        if (running.empty()) {
            return;
        }
        for (auto& thread : running) {
            thread.join();
        }
    }
}
