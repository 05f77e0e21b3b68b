#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace platform {

// How much JSON from outside (a service answer, a page's message) is read.
struct JsonLimits {
    std::size_t maximumBytes = 0;
    // Objects and arrays inside each other; the outermost one is level 1.
    std::size_t maximumDepth = 0;
};

struct BoundedJson {
    enum class Failure { None, NotJson, TooLarge, TooDeep };

    // Discarded unless failure is None.
    nlohmann::json value = nlohmann::json(nlohmann::json::value_t::discarded);
    Failure failure = Failure::NotJson;
};

// Parses `text` when it is JSON within the limits. The depth is checked in a
// first pass that builds no tree and stops at the first level too deep, so
// neither a deep nor a large text costs memory or stack; within the limits
// every later walk of the tree (copying, dumping) recurses only that deep.
BoundedJson readBoundedJson(std::string_view text, JsonLimits limits);

}  // namespace platform
