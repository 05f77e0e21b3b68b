#include "WindowTitle.h"

#include "Preferences.h"
#include "PropertyList.h"

namespace WindowTitle {

namespace {

constexpr const char* kKey = "WindowTitle";

}  // namespace

std::optional<std::string> stored() {
    const auto value = platform::Preferences::standard().objectForKey(kKey);
    const std::string* text = value ? value->get<std::string>() : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    return *text;
}

std::string storedOrDefault() {
    return stored().value_or(std::string(kDefault));
}

void store(const std::optional<std::string>& title) {
    auto& preferences = platform::Preferences::standard();
    std::optional<platform::PlistValue> value;
    if (title) {
        value = platform::PlistValue(*title);
    }
    preferences.setValue(kKey, value, platform::Preferences::Level::User);
    preferences.synchronize(platform::Preferences::Level::User);
}

}  // namespace WindowTitle
