/*
 * Checks JSON text in order of cost: its byte count, then its nesting, then a full parse.
 * DepthCheck receives the parser's events and counts the containers open at that moment; a handler
 * that returns false ends the pass. The text is therefore parsed twice when it is accepted.
 */
#include "BoundedJson.h"

namespace platform {

namespace {

class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit DepthCheck(std::size_t limit) : limit_(limit) {}

    bool tooDeep() const { return tooDeep_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool enter() {
        // With a limit of 2, [[1]] passes, but the third bracket of [[[1]]] makes the depth 3 and
        // stops the pass. A limit of 0 still admits a bare number.
        if (++depth_ > limit_) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t limit_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

BoundedJson readBoundedJson(std::string_view text, JsonLimits limits) {
    BoundedJson read;
    if (text.size() > limits.maximumBytes) {
        read.failure = BoundedJson::Failure::TooLarge;
        return read;
    }
    DepthCheck depth(limits.maximumDepth);
    const bool wellFormed = nlohmann::json::sax_parse(text, &depth);
    // Must come before the wellFormed test: sax_parse also returns false when enter() stops it,
    // and the text would be reported as NotJson.
    if (depth.tooDeep()) {
        read.failure = BoundedJson::Failure::TooDeep;
        return read;
    }
    if (!wellFormed) {
        return read;
    }
    // The last argument turns exceptions off, so a failed parse yields a discarded value.
    read.value = nlohmann::json::parse(text, nullptr, false);
    read.failure =
        read.value.is_discarded() ? BoundedJson::Failure::NotJson : BoundedJson::Failure::None;
    return read;
}

}  // namespace platform
