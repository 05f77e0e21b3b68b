#include "ServiceAnswer.h"

#include "Log.h"

std::optional<nlohmann::json> ServiceAnswer::representationOf(std::string_view body) {
    return representationIn(nlohmann::json::parse(body, nullptr, false));
}

std::optional<nlohmann::json> ServiceAnswer::representationIn(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto found = answer.find("representation");
    if (found == answer.end() || !found->is_object()) {
        return std::nullopt;
    }
    return *found;
}

bool ServiceAnswer::truthOf(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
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
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

bool ServiceAnswer::isOkAnswer(std::string_view routine, const platform::HttpResponse& response,
                               const std::string& url, const std::optional<std::string>& secret) {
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
