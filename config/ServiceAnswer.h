#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HttpClient.h"

// How the application reads the values in the service's JSON answers.
class ServiceAnswer {
public:
    ServiceAnswer() = delete;

    // The answers are a few hundred bytes; anything far beyond that, or
    // nested deeper than any answer is, is not an answer of the service.
    static constexpr std::size_t kMaximumBytes = 1024 * 1024;
    static constexpr std::size_t kMaximumDepth = 64;

    // The body parsed as JSON; a discarded value when it is not JSON, is
    // larger than kMaximumBytes or nests deeper than kMaximumDepth. Past
    // either limit one line for `routine` gives the size or the depth, never
    // the body. Within the limits every walk of the tree (copying, dumping,
    // destroying) stays far from the end of the stack.
    static nlohmann::json parse(std::string_view routine, std::string_view body);

    // The "representation" object that wraps every answer's content; absent
    // when the body is not JSON (as parse() reads it) or holds no such
    // object.
    static std::optional<nlohmann::json> representationOf(std::string_view routine,
                                                          std::string_view body);
    // The same for an answer already parsed (a discarded parse holds none).
    static std::optional<nlohmann::json> representationIn(const nlohmann::json& answer);

    // Whether an exchange brought an answer with status 200. When it did
    // not, logs for `routine` why: the transfer's error, or the address and
    // the status. `secret` is masked in both lines.
    static bool isOkAnswer(std::string_view routine, const platform::HttpResponse& response,
                           const std::string& url, const std::optional<std::string>& secret);

    // A flag's truth: JSON true, a number other than zero, or a text that,
    // after leading blanks, an optional sign and any zeros, goes on with Y, y,
    // T, t or a digit 1 to 9. Anything else (false, null, arrays, objects) is
    // false.
    static bool truthOf(const nlohmann::json& value);

    // The rule above for a text alone ("yes", "+007", " true" are true).
    static bool truthOfText(std::string_view text);

    // The value when it is a text other than the empty one; absent for every
    // other value, so an address is never made up from a number or null.
    static std::optional<std::string> nonEmptyText(const nlohmann::json& value);

    // A parsed answer (or part of one) as a log line quotes it: bounded, one
    // line, with text that is not UTF-8 replaced rather than thrown over.
    static std::string textForLog(const nlohmann::json& value);
};
