#include "UnicodeText.h"

#include <glib.h>

#include <vector>

namespace platform {

namespace {

// The grapheme-cluster classes of the segmentation rules, derived from the
// character data GLib carries (general category and line-break class); GLib
// has no grapheme-break property of its own. Prepend characters and the
// Indic conjunct rule are left out: they only join clusters in a few scripts,
// and counting one character too many there is the safe side for a length
// check.
enum class Kind {
    Other,
    CR,
    LF,
    Control,
    Extend,
    ZWJ,
    RegionalIndicator,
    SpacingMark,
    L,
    V,
    T,
    LV,
    LVT,
    Pictographic
};

Kind kindOf(gunichar c) {
    if (c == '\r') {
        return Kind::CR;
    }
    if (c == '\n') {
        return Kind::LF;
    }
    if (c == 0x200D) {
        return Kind::ZWJ;
    }
    // Zero-width non-joiner, the variation selectors and the emoji tag
    // characters extend the cluster before them although their categories
    // say format or mark inconsistently.
    if (c == 0x200C || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0020 && c <= 0xE007F) ||
        (c >= 0xE0100 && c <= 0xE01EF) || c == 0xFF9E || c == 0xFF9F) {
        return Kind::Extend;
    }
    switch (g_unichar_break_type(c)) {
        case G_UNICODE_BREAK_REGIONAL_INDICATOR:
            return Kind::RegionalIndicator;
        case G_UNICODE_BREAK_EMOJI_MODIFIER:
            return Kind::Extend;
        case G_UNICODE_BREAK_HANGUL_L_JAMO:
            return Kind::L;
        case G_UNICODE_BREAK_HANGUL_V_JAMO:
            return Kind::V;
        case G_UNICODE_BREAK_HANGUL_T_JAMO:
            return Kind::T;
        case G_UNICODE_BREAK_HANGUL_LV_SYLLABLE:
            return Kind::LV;
        case G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE:
            return Kind::LVT;
        default:
            break;
    }
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
            return Kind::Extend;
        case G_UNICODE_SPACING_MARK:
            return Kind::SpacingMark;
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_SURROGATE:
            return Kind::Control;
        case G_UNICODE_OTHER_SYMBOL:
            return Kind::Pictographic;
        default:
            return Kind::Other;
    }
}

// Whether the segmentation rules keep `next` in the cluster that `previous`
// ends. `pictographicBeforeJoiner` says the cluster so far is a pictograph
// followed by extenders and a joiner; `oddRegionalIndicators` says an odd
// number of regional indicators precede `next`.
bool joins(Kind previous, Kind next, bool pictographicBeforeJoiner, bool oddRegionalIndicators) {
    if (previous == Kind::CR && next == Kind::LF) {
        return true;
    }
    if (previous == Kind::CR || previous == Kind::LF || previous == Kind::Control ||
        next == Kind::CR || next == Kind::LF || next == Kind::Control) {
        return false;
    }
    if (previous == Kind::L &&
        (next == Kind::L || next == Kind::V || next == Kind::LV || next == Kind::LVT)) {
        return true;
    }
    if ((previous == Kind::LV || previous == Kind::V) && (next == Kind::V || next == Kind::T)) {
        return true;
    }
    if ((previous == Kind::LVT || previous == Kind::T) && next == Kind::T) {
        return true;
    }
    if (next == Kind::Extend || next == Kind::ZWJ || next == Kind::SpacingMark) {
        return true;
    }
    if (previous == Kind::ZWJ && next == Kind::Pictographic && pictographicBeforeJoiner) {
        return true;
    }
    return previous == Kind::RegionalIndicator && next == Kind::RegionalIndicator &&
           oddRegionalIndicators;
}

}  // namespace

std::size_t userPerceivedCharacterCount(std::string_view utf8) {
    std::vector<gunichar> characters;
    const char* position = utf8.data();
    const char* const end = utf8.data() + utf8.size();
    while (position < end) {
        const gunichar c = g_utf8_get_char_validated(position, end - position);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            characters.push_back(0xFFFD);
            ++position;
            continue;
        }
        characters.push_back(c);
        position = g_utf8_next_char(position);
    }

    std::size_t count = 0;
    Kind previous = Kind::Control;
    bool pictographicCluster = false;
    bool pictographicBeforeJoiner = false;
    std::size_t regionalIndicators = 0;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const Kind next = kindOf(characters[i]);
        const bool sameCluster =
            i > 0 && joins(previous, next, pictographicBeforeJoiner, regionalIndicators % 2 == 1);
        if (!sameCluster) {
            ++count;
            pictographicCluster = next == Kind::Pictographic;
            regionalIndicators = 0;
        } else if (next == Kind::Pictographic) {
            pictographicCluster = true;
        }
        if (next == Kind::ZWJ) {
            pictographicBeforeJoiner = pictographicCluster;
        } else if (next != Kind::Extend) {
            pictographicBeforeJoiner = false;
        }
        regionalIndicators = next == Kind::RegionalIndicator ? regionalIndicators + 1 : 0;
        previous = next;
    }
    return count;
}

}  // namespace platform
