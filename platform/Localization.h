#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

// The texts the application shows to people (its menu, window, dialogs'
// own wording and local pages), in the language of the catalogue gettext
// finds for the user's locale, and English, the language they are written
// in, when there is none. One language at a time: the numbers and units
// around the words follow the same catalogue. Log lines, file contents and
// replies to the page never go through here.
namespace platform {

namespace Localization {

// Where gettext finds the catalogues: <folder>/<language>/LC_MESSAGES/
// <text domain>.mo. Called once, before the first text is looked up.
void bindCatalogues(const std::filesystem::path& folder);

// The language the texts are shown in, as its catalogue names it ("de",
// "fr"); "en" when no catalogue serves the locale. The process's locale
// (setlocale) decides, as it does for gettext.
std::string language();
// Whether that language is written from right to left.
bool isRightToLeft();

}  // namespace Localization

// The text in the shown language.
const char* localized(const char* english);
// A short text whose translation depends on what it stands for.
const char* localizedInContext(const char* context, const char* english);
// The form of a text for `count` things.
const char* localizedPlural(const char* singular, const char* plural, unsigned long count);
// Marks a text for the catalogues where it is defined; it is looked up
// with localized() where it is shown.
constexpr const char* localizable(const char* english) {
    return english;
}

// Fills a shown text's placeholders: "%s" takes the next value, "%1$s" the
// first (a translation may reorder them), "%%" is one "%". A placeholder
// without a value stays as it is.
std::string fillPlaceholders(std::string_view format,
                             std::initializer_list<std::string_view> values);

// A number with `fractionDigits` digits after the shown language's decimal
// separator ("1.6", "1,6"), isolated from the text's direction in a
// right-to-left language so its digits keep their order.
std::string localizedDecimal(double value, int fractionDigits);

}  // namespace platform
