#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "GeneratedBody.h"

namespace standin {

// An answer a test puts in place of the built-in one for matching requests.
struct ScriptedAnswer {
    // Matched against the request's path without its query.
    std::string path;
    // Matched without regard to case when present; any host or method
    // otherwise.
    std::optional<std::string> host;
    std::optional<std::string> method;

    int status = 200;
    std::string body;
    // A file whose content is the body (disk images and other binary bodies
    // that a JSON text cannot carry); read when the answer is given.
    std::optional<std::string> bodyFile;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    // Sends the body no faster than this (down to one byte a second), so a
    // download takes its time or an answer drips.
    std::optional<long> bytesPerSecond;
    // Hostile answers made from `body`, a JSON object's text: a member "x"
    // added to it that nests this many arrays deep, or that holds a text of
    // this many bytes. Neither is ever held whole.
    std::optional<std::size_t> nestDepth;
    std::optional<std::size_t> paddingBytes;
    // Sends the body gzip-compressed, as Content-Encoding says: with a long
    // padding, a few hundred kilobytes that inflate to hundreds of megabytes.
    bool gzip = false;
    // Made from the fields above when the script is read, so answering costs
    // no more than sending; absent for a plain body sent as it is.
    std::shared_ptr<const GeneratedBody> generated;
    std::shared_ptr<const std::string> compressed;
    // Close the connection without answering.
    bool drop = false;
    // How many more requests this answer serves; absent means until reset.
    std::optional<long> times;

    static std::optional<ScriptedAnswer> fromJson(const nlohmann::json& json, std::string& error);
    nlohmann::json toJson() const;
};

// The scripted answers, newest first when several match. Shared by the
// server's worker threads and the control port.
class ScriptBook {
public:
    void add(ScriptedAnswer answer);

    // The newest answer that matches, counting one use of it.
    std::optional<ScriptedAnswer> take(std::string_view method, std::string_view host,
                                       std::string_view path);

    void clear();

private:
    std::mutex mutex_;
    std::vector<ScriptedAnswer> answers_;
};

}  // namespace standin
