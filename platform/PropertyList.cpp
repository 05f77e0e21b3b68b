/*
 * Holds property list values in memory, describes them as text and converts them to and from
 * libplist's trees. Reading goes through parsePropertyList, which measures size and nesting before
 * libplist builds a tree, then copies that tree into PlistValue objects and frees it. Writing
 * takes the opposite path: visitors build a libplist tree, which is exported as XML. Both
 * conversions and the text description recurse through arrays and dictionaries. A value that
 * cannot be converted while reading makes the whole parse fail, so callers do not receive half a
 * list.
 */
#include "PropertyList.h"

#include <plist/plist.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------
// PlistDict

const PlistValue* PlistDict::find(std::string_view key) const {
    // keys_ and values_ run in parallel: the value of keys_[i] is values_[i], and every change has
    // to keep them in step. The search is linear, and the pointer returned leads into values_, so
    // do not keep it across a set or an erase.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            return &values_[i];
        }
    }
    return nullptr;
}

// Casting const away is sound because this overload runs only on a dictionary that is not const
// itself.
PlistValue* PlistDict::find(std::string_view key) {
    return const_cast<PlistValue*>(std::as_const(*this).find(key));
}

// Replacing a value leaves its key where it was, while a new key goes to the end. This lookup is
// also what keeps keys unique, on which operator== relies.
void PlistDict::set(std::string key, PlistValue value) {
    if (PlistValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
}

bool PlistDict::erase(std::string_view key) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            // Both erasures use the same index, and the entries behind it move up, so the
            // remaining order is kept.
            keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
            values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

const PlistValue& PlistDict::valueAt(std::size_t index) const {
    return values_.at(index);
}

// Order does not count: {a = 1; b = 2} equals {b = 2; a = 1}. With equal sizes and unique keys,
// finding each key of one side in the other is enough, and no search the other way is needed.
bool PlistDict::operator==(const PlistDict& other) const {
    if (size() != other.size()) {
        return false;
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const PlistValue* theirs = other.find(keys_[i]);
        if (theirs == nullptr || !(*theirs == values_[i])) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

std::string shortestReal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string dateText(const PlistDate& date) {
    // Rounding down rather than towards zero keeps times before 1970 in the right second.
    // Fractions are dropped: half a second before the reference date reads 2000-12-31 23:59:59.
    const double unixSeconds = std::floor(date.secondsSinceReferenceDate + kReferenceDateOffset);
    if (!std::isfinite(unixSeconds) ||
        unixSeconds < static_cast<double>(std::numeric_limits<std::time_t>::min()) ||
        unixSeconds > static_cast<double>(std::numeric_limits<std::time_t>::max())) {
        return shortestReal(date.secondsSinceReferenceDate);
    }
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    // gmtime_r fails when the year does not fit its field; the raw number of seconds is then shown
    // instead.
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return shortestReal(date.secondsSinceReferenceDate);
    }
    char buffer[64];
    const std::size_t length =
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return std::string(buffer, length);
}

std::string dataText(const PlistData& data) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text = "<";
    for (std::size_t i = 0; i < data.bytes.size(); ++i) {
        // A blank goes before every fourth byte except the first, so the bytes 01 02 03 04 ff read
        // "<01020304 ff>".
        if (i > 0 && i % 4 == 0) {
            text.push_back(' ');
        }
        text.push_back(kHexDigits[data.bytes[i] >> 4]);
        text.push_back(kHexDigits[data.bytes[i] & 0x0F]);
    }
    text.push_back('>');
    return text;
}

// An empty text needs quotes to be visible at all. The test goes byte by byte, so text with
// characters outside ASCII is quoted as well.
bool needsQuotes(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    for (char ch : text) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '_' || ch == '$' || ch == '+' ||
                           ch == '/' || ch == ':' || ch == '.' || ch == '-';
        if (!plain) {
            return true;
        }
    }
    return false;
}

// Escaping the quote and the backslash keeps the end of a quoted text recognisable, and newlines
// and tabs are spelled out so that they do not break the line.
std::string quotedIfNeeded(std::string_view text) {
    if (!needsQuotes(text)) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (char ch : text) {
        switch (ch) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                quoted.push_back(ch);
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::string description(const PlistValue& value, bool nested);

// `nested` matters only for strings: one at the top is returned as it is, one inside a container
// is quoted when needed. A dictionary of n = 3 and name = "a b" reads {n = 3; name = "a b";}.
// Containers call description again with `nested` set, which is why that function is declared
// ahead.
struct DescriptionVisitor {
    bool nested;

    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return shortestReal(v); }
    std::string operator()(const std::string& v) const { return nested ? quotedIfNeeded(v) : v; }
    std::string operator()(const PlistData& v) const { return dataText(v); }
    std::string operator()(const PlistDate& v) const { return dateText(v); }
    std::string operator()(const PlistArray& v) const {
        std::string text = "(";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                text += ", ";
            }
            text += description(v[i], true);
        }
        text += ")";
        return text;
    }
    std::string operator()(const PlistDict& v) const {
        std::string text = "{";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                text += " ";
            }
            text += quotedIfNeeded(v.keys()[i]);
            text += " = ";
            text += description(v.valueAt(i), true);
            text += ";";
        }
        text += "}";
        return text;
    }
};

std::string description(const PlistValue& value, bool nested) {
    return std::visit(DescriptionVisitor{nested}, value.storage());
}

}  // namespace

std::string PlistValue::toText() const {
    return description(*this, false);
}

// ---------------------------------------------------------------------------
// libplist conversion

namespace {

// plist_free releases a node with everything below it. Only roots belong in a PlistNode; a child
// fetched from a container stays the container's and must not be freed separately.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct XmlFree {
    void operator()(char* text) const { plist_to_xml_free(text); }
};
using XmlText = std::unique_ptr<char, XmlFree>;

// libplist hands out strings, keys and data allocated with malloc, and in this
// version its dictionary iterators too.
struct MallocFree {
    void operator()(void* memory) const { std::free(memory); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

// Deeper nesting than any real property list has; the limit keeps a hostile
// file from exhausting the stack, here and inside libplist, whose readers,
// copies and frees recurse once per level.
constexpr int kMaxDepth = 256;
// More values than any file this program reads holds. A binary list may
// refer to one value from many places, and libplist copies it for each, so
// a small file could otherwise stand for a tree of billions of values.
constexpr std::size_t kMaxBinaryValues = 100'000;

// Whether an XML text nests its elements at most `limit` deep, judged without
// parsing it and without recursion. Every "<name" counts as an opening and
// every "</" and "/>" as a closing, also inside comments and CDATA sections,
// so the count is never below what libplist sees.
bool xmlNestingWithin(std::string_view text, int limit) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<' || i + 1 >= text.size()) {
            continue;
        }
        const char next = text[i + 1];
        if (next == '/') {
            --depth;
            continue;
        }
        // Declarations, comments and processing instructions open no element, and a "<" followed
        // by a blank starts no tag.
        if (next == '?' || next == '!' || std::isspace(static_cast<unsigned char>(next))) {
            continue;
        }
        // A tag that is never closed ends the scan without a verdict on the text; the parser
        // decides about that.
        const std::size_t end = text.find('>', i + 1);
        if (end == std::string_view::npos) {
            return true;
        }
        // In "<a><b/></a>" the depth goes to 1 at <a>, stays there at <b/> and returns to 0 at
        // </a>.
        if (text[end - 1] != '/' && ++depth > limit) {
            return false;
        }
        i = end;
    }
    return true;
}

// The caller must keep at + size within `bytes` and size at 8 or less. The bytes 01 2C give 1 *
// 256 + 44 = 300. The cast to unsigned char stops bytes from 0x80 up from being sign-extended into
// the higher bits.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Whether a binary property list, expanded into the tree libplist builds of
// it, stays within kMaxDepth levels and kMaxBinaryValues values. Walks the
// object table with a stack of its own; false also for a table that points
// outside the file, which libplist would refuse anyway.
bool binaryTreeWithinLimits(std::string_view bytes) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) {
        return false;
    }
    const std::size_t trailer = bytes.size() - kTrailer;
    const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::size_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
    const std::uint64_t tableOffset = bigEndian(bytes, trailer + 24, 8);
    // Requiring the top index to be below `objects` also refuses an empty table. The table's
    // length is checked by division because objects * offsetSize could overflow: with the table at
    // 100, the trailer at 120 and two-byte offsets, ten objects fit.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || top >= objects ||
        tableOffset < kHeader || tableOffset > trailer ||
        objects > (trailer - tableOffset) / offsetSize) {
        return false;
    }
    // `index` must be below `objects`, which keeps this read inside the table. An object has to
    // start between the header and the table, so its marker byte can be read without another
    // check.
    const auto objectAt = [&](std::uint64_t index) -> std::optional<std::size_t> {
        const std::uint64_t offset = bigEndian(
            bytes, static_cast<std::size_t>(tableOffset + index * offsetSize), offsetSize);
        if (offset < kHeader || offset >= tableOffset) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(offset);
    };

    struct Pending {
        std::uint64_t object;
        int depth;
    };
    // Visited objects are deliberately not remembered: one referred to twice counts twice, as it
    // does in the tree. A container that refers back to itself still ends the walk, because its
    // depth or the count of values passes a limit.
    std::vector<Pending> stack{{top, 0}};
    std::size_t values = 0;
    while (!stack.empty()) {
        const Pending pending = stack.back();
        stack.pop_back();
        if (pending.depth > kMaxDepth || ++values > kMaxBinaryValues) {
            return false;
        }
        const auto offset = objectAt(pending.object);
        if (!offset) {
            return false;
        }
        const auto marker = static_cast<unsigned char>(bytes[*offset]);
        const unsigned kind = marker >> 4;
        // Arrays, sets and dictionaries are the only values that refer to
        // others; a dictionary refers to its keys and then its values.
        if (kind != 0xA && kind != 0xC && kind != 0xD) {
            continue;
        }
        std::uint64_t count = marker & 0x0F;
        std::size_t refs = *offset + 1;
        // A low half of 15 means that the count follows as an integer object, whose own low half
        // gives the length as a power of two. For AF 11 01 2C the length marker 11 announces two
        // bytes, the count is 300, and the references start four bytes after the marker.
        if (count == 0x0F) {
            if (refs >= tableOffset) {
                return false;
            }
            const auto lengthMarker = static_cast<unsigned char>(bytes[refs]);
            const std::size_t lengthSize = std::size_t{1} << (lengthMarker & 0x0F);
            // `refs` is below tableOffset here, so the subtraction cannot wrap around.
            if ((lengthMarker >> 4) != 0x1 || lengthSize > 8 ||
                lengthSize > tableOffset - refs - 1) {
                return false;
            }
            count = bigEndian(bytes, refs + 1, lengthSize);
            refs += 1 + lengthSize;
        }
        // A dictionary of three entries holds six references, three keys and three values. The
        // check before doubling keeps the count from overflowing.
        if (kind == 0xD) {
            if (count > std::numeric_limits<std::uint64_t>::max() / 2) {
                return false;
            }
            count *= 2;
        }
        // Testing the count first keeps the product small enough not to overflow, and `refs` is at
        // most tableOffset on both paths, so the difference cannot wrap.
        if (count > kMaxBinaryValues || count * refSize > tableOffset - refs) {
            return false;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t child = bigEndian(bytes, refs + i * refSize, refSize);
            if (child >= objects) {
                return false;
            }
            stack.push_back({child, pending.depth + 1});
        }
        // What waits on the stack will be counted sooner or later, so a stack beyond the limit
        // already settles the answer and the walk need not hold more.
        if (stack.size() > kMaxBinaryValues) {
            return false;
        }
    }
    return true;
}

// libplist of this version keeps every integer as 64 bits and only records
// internally whether a value with the top bit set is negative or a large
// unsigned one; its XML writer knows, so ask it.
bool integerNodeIsNegative(plist_t node) {
    // The copy stands alone, so the exported document holds this one number and a minus sign found
    // in it can belong to nothing else.
    PlistNode copy(plist_copy(node));
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &raw, &length);
    XmlText xml(raw);
    return xml != nullptr &&
           std::string_view(xml.get(), length).find("<integer>-") != std::string_view::npos;
}

// The node stays the caller's; the result is a full copy. A failure at any level is passed
// upwards, which makes the outermost call fail too.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PlistValue(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            const auto asSigned = static_cast<std::int64_t>(value);
            // Integers with the top bit clear skip the costly XML export. With it set, the bits of
            // -1 are written with a minus and stay an integer, while 9223372036854775808 has none
            // and becomes a real, which may lose its lowest digits.
            if (asSigned >= 0 || integerNodeIsNegative(node)) {
                return PlistValue(asSigned);
            }
            // Beyond the signed 64-bit range: keep the magnitude as a real.
            return PlistValue(static_cast<double>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PlistValue(value);
        }
        case PLIST_STRING: {
            // Not plist_get_string_val: it asserts that the text holds no
            // NUL, and a binary list's UTF-16 text may decode to one, which
            // would end the process.
            uint64_t length = 0;
            // This pointer belongs to the node and must not be freed. Building the string with its
            // length keeps a NUL inside the text from cutting it short.
            const char* text = plist_get_string_ptr(node, &length);
            return PlistValue(text ? std::string(text, static_cast<std::size_t>(length))
                                   : std::string());
        }
        case PLIST_DATA: {
            char* raw = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &raw, &length);
            MallocText bytes(raw);
            PlistData data;
            if (bytes != nullptr) {
                const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.get());
                data.bytes.assign(begin, begin + length);
            }
            return PlistValue(std::move(data));
        }
        case PLIST_DATE: {
            int32_t seconds = 0;
            int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // The two parts add up to seconds since the reference date: 10 and 500000 give 10.5.
            return PlistValue(PlistDate{seconds + microseconds / 1e6});
        }
        case PLIST_ARRAY: {
            PlistArray items;
            const uint32_t count = plist_array_get_size(node);
            items.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                items.push_back(std::move(*item));
            }
            return PlistValue(std::move(items));
        }
        case PLIST_DICT: {
            PlistDict dict;
            plist_dict_iter rawIterator = nullptr;
            plist_dict_new_iter(node, &rawIterator);
            std::unique_ptr<void, MallocFree> iterator(rawIterator);
            const uint32_t count = plist_dict_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                char* rawKey = nullptr;
                plist_t child = nullptr;
                plist_dict_next_item(node, iterator.get(), &rawKey, &child);
                MallocText key(rawKey);
                // The loop runs for the size reported by the dictionary, so a missing key means
                // that the iteration ended too early and the list is refused.
                if (key == nullptr) {
                    return std::nullopt;
                }
                auto value = fromNode(child, depth + 1);
                if (!value) {
                    return std::nullopt;
                }
                // The key is copied from memory this loop owns, while `child` still belongs to the
                // dictionary. Should a key come twice, set keeps the last value.
                dict.set(key.get(), std::move(*value));
            }
            return PlistValue(std::move(dict));
        }
        default:
            // Keyed-archive identifiers and untyped nodes have no place in the
            // files this program reads.
            return std::nullopt;
    }
}

plist_t toNode(const PlistValue& value);

struct NodeVisitor {
    plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
    plist_t operator()(std::int64_t v) const { return plist_new_uint(static_cast<uint64_t>(v)); }
    plist_t operator()(double v) const { return plist_new_real(v); }
    plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
    plist_t operator()(const PlistData& v) const {
        return plist_new_data(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    }
    plist_t operator()(const PlistDate& v) const {
        // Rounding down keeps the microseconds from being negative before 2001 too: -0.25 becomes
        // -1 second and 750000 microseconds, which fromNode adds up to -0.25 again.
        double whole = std::floor(v.secondsSinceReferenceDate);
        long microseconds = std::lround((v.secondsSinceReferenceDate - whole) * 1e6);
        // Rounding can reach a full second: 0.9999996 gives 1000000 microseconds, which is carried
        // over as 1 second and 0.
        if (microseconds >= 1000000) {
            microseconds -= 1000000;
            whole += 1;
        }
        const double lowest = std::numeric_limits<int32_t>::min();
        const double highest = std::numeric_limits<int32_t>::max();
        // NaN and infinity have no whole seconds to store, so such a date is written as the
        // reference date itself.
        if (!std::isfinite(whole)) {
            whole = 0;
            microseconds = 0;
        }
        // Converting a double outside the range of int32_t is undefined, so dates more than about
        // 68 years from 2001 are held at the nearest limit first.
        return plist_new_date(static_cast<int32_t>(std::fmin(std::fmax(whole, lowest), highest)),
                              static_cast<int32_t>(microseconds));
    }
    plist_t operator()(const PlistArray& v) const {
        plist_t array = plist_new_array();
        // The array takes over each node appended to it, so freeing the root later releases them
        // all.
        for (const PlistValue& item : v) {
            plist_array_append_item(array, toNode(item));
        }
        return array;
    }
    plist_t operator()(const PlistDict& v) const {
        plist_t dict = plist_new_dict();
        for (std::size_t i = 0; i < v.size(); ++i) {
            // As with arrays, the new node passes to the dictionary. Keys are added in the order
            // of `v`.
            plist_dict_set_item(dict, v.keys()[i].c_str(), toNode(v.valueAt(i)));
        }
        return dict;
    }
};

plist_t toNode(const PlistValue& value) {
    return std::visit(NodeVisitor{}, value.storage());
}

}  // namespace

std::optional<PlistValue> parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaximumPropertyListBytes) {
        return std::nullopt;
    }
    const bool binary = bytes.starts_with("bplist00");
    // libplist needs an XML document one level deeper than its values, for
    // the <plist> element around them.
    if (binary ? !binaryTreeWithinLimits(bytes) : !xmlNestingWithin(bytes, kMaxDepth + 1)) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistNode root(raw);
    // `raw` starts as null and stays so when nothing could be parsed, so this test stands in for
    // the return code.
    if (root == nullptr) {
        return std::nullopt;
    }
    // The tree is still owned by `root` during the copy and is freed on return; the result holds
    // no pointer into it.
    return fromNode(root.get(), 0);
}

std::string serializePropertyListXml(const PlistValue& value) {
    PlistNode root(toNode(value));
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &raw, &length);
    XmlText xml(raw);
    // An empty string means that the export failed, since even an empty list has its XML frame
    // around it.
    if (xml == nullptr) {
        return {};
    }
    return std::string(xml.get(), length);
}

}  // namespace platform
