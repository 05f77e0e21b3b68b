// Feeds arbitrary bytes to the three record decoders. Beyond crashes, hangs
// and sanitizer reports, it checks each decoding against a second reading of
// the same bytes through nlohmann's tree parser: a record may only come out
// of a text that is one JSON object, and its fields must be the values that
// the object holds under their keys.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "BridgePayloads.h"

namespace {

using nlohmann::json;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The text as a tree, or nothing when nlohmann rejects it.
std::optional<json> tree(std::string_view text) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

bool holdsText(const json& object, const char* key, const std::string& value) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get<std::string>() == value;
}

bool holdsInteger(const json& object, const char* key, std::int64_t value) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() &&
           (found->is_number_unsigned()
                ? found->get<std::uint64_t>() == static_cast<std::uint64_t>(value) && value >= 0
                : found->get<std::int64_t>() == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto customer = decodeCustomerDetails(text);
    const auto join = decodeJoinSessionMessage(text);
    const auto proxy = decodeProxyDetails(text);
    if (!customer && !join && !proxy) {
        return 0;
    }
    const auto parsed = tree(text);
    require(parsed && parsed->is_object());
    const json& object = *parsed;
    if (customer) {
        require(holdsText(object, "name", customer->name));
        require(holdsText(object, "company", customer->company));
        require(holdsText(object, "email", customer->email));
        require(holdsText(object, "language", customer->language));
    }
    if (join) {
        require(holdsInteger(object, "sessionKey", join->sessionKey));
        require(holdsText(object, "email", join->email));
        const auto dc = object.find("dc");
        require(join->dc ? holdsText(object, "dc", *join->dc)
                         : dc == object.end() || dc->is_null());
    }
    if (proxy) {
        require(holdsText(object, "host", proxy->host));
        require(holdsInteger(object, "port", proxy->port));
        const auto authRequired = object.find("authRequired");
        require(authRequired != object.end() && authRequired->is_boolean() &&
                authRequired->get<bool>() == proxy->authRequired);
        require(holdsText(object, "userName", proxy->userName));
        require(holdsText(object, "password", proxy->password));
    }
    return 0;
}
