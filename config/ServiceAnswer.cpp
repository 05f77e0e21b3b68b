/*
 * Turns response bodies into JSON under size and depth limits and reads flags, texts and the
 * wrapped content out of them, checking types first. Callers test the exchange with isOkAnswer(),
 * then parse the body and take its representation. Unusable input comes back as a discarded value,
 * an absent optional or false, so callers test results rather than catch a type error.
 */
#include "ServiceAnswer.h"

#include "BoundedJson.h"
#include "Log.h"

nlohmann::json ServiceAnswer::parse(std::string_view routine, std::string_view body) {
    auto read = platform::readBoundedJson(body, {kMaximumBytes, kMaximumDepth});
    switch (read.failure) {
        case platform::BoundedJson::Failure::TooLarge:
            platform::Log::write(
                platform::format("%s : The answer is larger than %lu bytes; it is read as not JSON",
                                 {routine, static_cast<unsigned long>(kMaximumBytes)}));
            break;
        case platform::BoundedJson::Failure::TooDeep:
            platform::Log::write(platform::format(
                "%s : The answer nests deeper than %lu levels; it is read as not JSON",
                {routine, static_cast<unsigned long>(kMaximumDepth)}));
            break;
        case platform::BoundedJson::Failure::None:
        case platform::BoundedJson::Failure::NotJson:
            break;
    }
    return std::move(read.value);
}

std::optional<nlohmann::json> ServiceAnswer::representationOf(std::string_view routine,
                                                              std::string_view body) {
    return representationIn(parse(routine, body));
}

std::string ServiceAnswer::textForLog(const nlohmann::json& value) {
    return platform::quotedForLog(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<nlohmann::json> ServiceAnswer::representationIn(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto found = answer.find("representation");
    if (found == answer.end() || !found->is_object()) {
        return std::nullopt;
    }
    // Returned as a copy, since representationOf() passes in a temporary that is gone once it
    // returns.
    return *found;
}

bool ServiceAnswer::truthOf(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
        // Unsigned and signed integers are each read in their own type, so a value above the
        // signed range is not converted.
        return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0
                                          : value.get<std::int64_t>() != 0;
    }
    if (value.is_number_float()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return truthOfText(value.get_ref<const std::string&>());
    }
    return false;
}

bool ServiceAnswer::truthOfText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    // Zeros alone never make a text true: "000" runs to the end and is false, while "+007" stops
    // at the 7 and is true. The text "0.5" stops at the point and is false, although the JSON
    // number 0.5 is true in truthOf().
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    const char next = text[i];
    return next == 'Y' || next == 'y' || next == 'T' || next == 't' || (next >= '1' && next <= '9');
}

std::optional<std::string> ServiceAnswer::nonEmptyText(const nlohmann::json& value) {
    // The type test comes first because get_ref throws on a value that is not a string.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

bool ServiceAnswer::isOkAnswer(std::string_view routine, const platform::HttpResponse& response,
                               const std::string& url, const std::optional<std::string>& secret) {
    // A transfer error decides before the status is looked at, so even a status of 200 beside an
    // error counts as a failure.
    if (response.error) {
        platform::Log::write(platform::format(
            "%s : Check Update failed : %@",
            {routine, platform::redactedWithin(response.error->description(), secret)}));
        return false;
    }
    if (response.status != 200) {
        platform::Log::write(platform::format(
            "%s : NSURLConnection failed for this request : %@ and status code : %ld",
            {routine, platform::redactedWithin(url, secret), response.status}));
        return false;
    }
    return true;
}
