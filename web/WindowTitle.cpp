/*
 * Keeps one text value in the preferences: reads go through a typed lookup that can fall back on a
 * default, and writes are followed by a flush of the level written.
 */
#include "WindowTitle.h"

#include "Preferences.h"
#include "PropertyList.h"

namespace WindowTitle {

namespace {

constexpr const char* kKey = "WindowTitle";

}  // namespace

std::optional<std::string> stored(const platform::Preferences& preferences) {
    const auto value = preferences.objectForKey(kKey);
    const std::string* text = value ? value->get<std::string>() : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    return *text;
}

std::string storedOrDefault(const platform::Preferences& preferences) {
    return stored(preferences).value_or(std::string(kDefault));
}

void store(platform::Preferences& preferences, const std::optional<std::string>& title) {
    // An empty title is still text and is stored as such; only an absent one leaves this optional
    // empty.
    std::optional<platform::PlistValue> value;
    if (title) {
        value = platform::PlistValue(*title);
    }
    preferences.setValue(kKey, value, platform::Preferences::Level::User);
    preferences.synchronize(platform::Preferences::Level::User);
}

}  // namespace WindowTitle
