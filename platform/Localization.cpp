#include "Localization.h"

#include <libintl.h>

#include <charconv>
#include <string>
#include <system_error>

namespace platform {

namespace {

constexpr const char* kDomain = RUVO_TEXT_DOMAIN;
// gettext's separator between a context and its text in a catalogue's key.
constexpr char kContextSeparator = '\004';

// The languages written from right to left that a catalogue could name.
constexpr std::string_view kRightToLeft[] = {"ar", "dv", "fa", "he", "ku",
                                             "ps", "sd", "ug", "ur", "yi"};

}  // namespace

void Localization::bindCatalogues(const std::filesystem::path& folder) {
    bindtextdomain(kDomain, folder.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
}

std::string Localization::language() {
    // The translation of the empty text is the header of the catalogue in
    // use, which names its language; without a catalogue it stays empty.
    const std::string_view header = dgettext(kDomain, "");
    constexpr std::string_view kField = "Language:";
    const auto at = header.find(kField);
    if (header.empty() || at == std::string_view::npos) {
        return "en";
    }
    std::string_view value = header.substr(at + kField.size());
    value = value.substr(0, value.find('\n'));
    const auto begin = value.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        return "en";
    }
    value = value.substr(begin);
    return std::string(value.substr(0, value.find_first_of(" _@.")));
}

bool Localization::isRightToLeft() {
    const std::string shown = language();
    for (const std::string_view rtl : kRightToLeft) {
        if (shown == rtl) {
            return true;
        }
    }
    return false;
}

const char* localized(const char* english) {
    return dgettext(kDomain, english);
}

const char* localizedInContext(const char* context, const char* english) {
    const std::string key = std::string(context) + kContextSeparator + english;
    const char* translation = dgettext(kDomain, key.c_str());
    // An untranslated key comes back as the very buffer it was given.
    return translation == key.c_str() ? english : translation;
}

const char* localizedPlural(const char* singular, const char* plural, unsigned long count) {
    return dngettext(kDomain, singular, plural, count);
}

std::string fillPlaceholders(std::string_view format,
                             std::initializer_list<std::string_view> values) {
    std::string text;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            text += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            text += '%';
            ++i;
            continue;
        }
        std::size_t index = next;
        std::size_t end = i + 1;
        if (format[end] >= '1' && format[end] <= '9' && format.substr(end + 1, 2) == "$s") {
            index = static_cast<std::size_t>(format[end] - '1');
            end += 3;
        } else if (format[end] == 's') {
            ++next;
            end += 1;
        } else {
            text += format[i];
            continue;
        }
        if (index < values.size()) {
            text += *(values.begin() + index);
        } else {
            text += format.substr(i, end - i);
        }
        i = end - 1;
    }
    return text;
}

std::string localizedDecimal(double value, int fractionDigits) {
    // Formatted without the process's numeric locale and then given the
    // shown language's separator, so the figure never follows a locale that
    // the words around it do not.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value,
                                       std::chars_format::fixed, fractionDigits);
    std::string text(buffer, written.ec == std::errc() ? written.ptr : buffer);
    if (const auto point = text.find('.'); point != std::string::npos) {
        text.replace(point, 1, localizedInContext("decimal separator", "."));
    }
    if (Localization::isRightToLeft()) {
        text = "\u2068" + text + "\u2069";
    }
    return text;
}

}  // namespace platform
