#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Preferences;
}

// The window's title as the application's preferences keep it, for the page,
// which sends a title, and for the window, which shows the stored one at
// start-up.
namespace WindowTitle {

inline constexpr std::string_view kDefault = "Ruvo Tessro - Pellar";

// The text stored under "WindowTitle"; absent when nothing, or something
// other than text, is stored.
std::optional<std::string> stored(const platform::Preferences& preferences);

// The stored title, or the default one when there is none.
std::string storedOrDefault(const platform::Preferences& preferences);

// Writes the title under "WindowTitle" and flushes; absent removes the key.
void store(platform::Preferences& preferences, const std::optional<std::string>& title);

}  // namespace WindowTitle
