#include "BridgePayloads.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <set>
#include <variant>
#include <vector>

namespace {

using nlohmann::json;

// A member of the top-level object as the records see it. Values nested
// deeper are never looked at, so they are not kept: a structured member is
// only "something other than the types a field takes".
struct Null {};
struct Structured {};
struct OutOfRange {};
struct Real {};
using Member = std::variant<Null, bool, std::int64_t, std::string, Structured, OutOfRange, Real>;
using Members = std::map<std::string, Member, std::less<>>;

// Reads the text as events rather than into a tree: only the top-level
// object's members are kept, however deep or large the rest is.
class TopLevelObject final : public nlohmann::json_sax<json> {
public:
    Members members;
    bool failed = false;

    bool null() override { return value(Null{}); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(static_cast<std::int64_t>(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return value(OutOfRange{});
        }
        return value(static_cast<std::int64_t>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return value(Real{}); }
    bool string(string_t& v) override { return value(std::move(v)); }
    bool binary(binary_t&) override { return value(Structured{}); }

    bool start_object(std::size_t) override {
        if (keys_.empty() && !started_) {
            started_ = true;
            keys_.emplace_back();
            return true;
        }
        if (!value(Structured{})) {
            return false;
        }
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& v) override {
        if (!keys_.back().insert(v).second) {
            return fail();
        }
        if (keys_.size() == 1) {
            currentKey_ = std::move(v);
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!value(Structured{})) {
            return false;
        }
        ++arrayDepth_;
        return true;
    }
    bool end_array() override {
        --arrayDepth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

private:
    // Every value arrives here; only those directly inside the top-level
    // object are kept. A value before any object means the root is not one.
    bool value(Member member) {
        if (!started_) {
            return fail();
        }
        if (keys_.size() == 1 && arrayDepth_ == 0) {
            members[currentKey_] = std::move(member);
        }
        return true;
    }
    bool fail() {
        failed = true;
        return false;
    }

    bool started_ = false;
    std::size_t arrayDepth_ = 0;
    // The keys seen so far in each object that is still open, outermost first.
    std::vector<std::set<std::string, std::less<>>> keys_;
    std::string currentKey_;
};

std::optional<Members> parseObject(std::string_view text) {
    TopLevelObject handler;
    try {
        if (!json::sax_parse(text, &handler) || handler.failed) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(handler.members);
}

template <class T>
bool take(const Members& members, std::string_view key, T& field) {
    const auto found = members.find(key);
    if (found == members.end()) {
        return false;
    }
    const T* value = std::get_if<T>(&found->second);
    if (value == nullptr) {
        return false;
    }
    field = *value;
    return true;
}

}  // namespace

std::optional<customerDetails> decodeCustomerDetails(std::string_view json) {
    const auto members = parseObject(json);
    customerDetails record;
    if (!members || !take(*members, "name", record.name) ||
        !take(*members, "company", record.company) || !take(*members, "email", record.email) ||
        !take(*members, "language", record.language)) {
        return std::nullopt;
    }
    return record;
}

std::optional<joinSessionMessage> decodeJoinSessionMessage(std::string_view json) {
    const auto members = parseObject(json);
    joinSessionMessage record;
    if (!members || !take(*members, "sessionKey", record.sessionKey) ||
        !take(*members, "email", record.email)) {
        return std::nullopt;
    }
    const auto dc = members->find("dc");
    if (dc != members->end() && !std::holds_alternative<Null>(dc->second)) {
        const std::string* text = std::get_if<std::string>(&dc->second);
        if (text == nullptr) {
            return std::nullopt;
        }
        record.dc = *text;
    }
    return record;
}

std::optional<proxyDetails> decodeProxyDetails(std::string_view json) {
    const auto members = parseObject(json);
    proxyDetails record;
    if (!members || !take(*members, "host", record.host) || !take(*members, "port", record.port) ||
        !take(*members, "authRequired", record.authRequired) ||
        !take(*members, "userName", record.userName) ||
        !take(*members, "password", record.password)) {
        return std::nullopt;
    }
    return record;
}
