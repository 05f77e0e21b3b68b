#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class PlistValue;

struct PlistData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const PlistData&) const = default;
};

// Seconds since 2001-01-01 00:00:00 UTC, as property lists count dates.
struct PlistDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const PlistDate&) const = default;
};

using PlistArray = std::vector<PlistValue>;

// A dictionary that keeps its keys in insertion order, so a file that is read,
// changed and written again keeps the order its author gave it.
class PlistDict {
public:
    const PlistValue* find(std::string_view key) const;
    PlistValue* find(std::string_view key);
    // Replaces the value of an existing key in place, or appends a new key.
    void set(std::string key, PlistValue value);
    bool erase(std::string_view key);
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }
    const std::vector<std::string>& keys() const { return keys_; }
    const PlistValue& valueAt(std::size_t index) const;
    // Same keys with equal values; the order of the keys does not matter.
    bool operator==(const PlistDict& other) const;

private:
    std::vector<std::string> keys_;
    std::vector<PlistValue> values_;
};

// One property-list value, owned by value: copies are deep, so values handed
// out by the preferences store can be used on any thread.
class PlistValue {
public:
    using Storage = std::variant<bool, std::int64_t, double, std::string, PlistData, PlistDate,
                                 PlistArray, PlistDict>;

    PlistValue() : storage_(std::string()) {}
    PlistValue(bool v) : storage_(v) {}
    PlistValue(int v) : storage_(static_cast<std::int64_t>(v)) {}
    PlistValue(std::int64_t v) : storage_(v) {}
    PlistValue(double v) : storage_(v) {}
    PlistValue(const char* v) : storage_(std::string(v)) {}
    PlistValue(std::string v) : storage_(std::move(v)) {}
    PlistValue(PlistData v) : storage_(std::move(v)) {}
    PlistValue(PlistDate v) : storage_(v) {}
    PlistValue(PlistArray v) : storage_(std::move(v)) {}
    PlistValue(PlistDict v) : storage_(std::move(v)) {}

    const Storage& storage() const { return storage_; }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&storage_);
    }

    // Text of a string, unchanged; the text form of a number: integers in
    // decimal, reals in their shortest text that reads back as the same value
    // ("1.5", "0.1", and "3" for 3.0), booleans "1" and "0". Anything else
    // gets a one-line description in the old-style property-list form:
    // arrays "(a, \"b c\", 1)", dictionaries "{host = example; port = 8080;}"
    // (texts inside them quoted when empty or holding more than letters,
    // digits and "_$+/:.-"), data "<01020304 ab>" in hex groups of four bytes, dates
    // "2001-01-01 00:00:00 +0000" in UTC, to the second.
    std::string toText() const;
    bool operator==(const PlistValue& other) const { return storage_ == other.storage_; }

private:
    Storage storage_;
};

// Far more than any preferences file or Info.plist holds.
inline constexpr std::size_t kMaximumPropertyListBytes = 1024 * 1024;

// Parses XML or binary property lists (libplist). Absent when the bytes are
// not a property list, hold a kind this type has no room for (keyed-archive
// identifiers), are larger than kMaximumPropertyListBytes or nest deeper than
// any real one does. An integer above the signed 64-bit range becomes a real.
std::optional<PlistValue> parsePropertyList(std::string_view bytes);
// The value as an XML property list (version 1.0, tab-indented), empty text
// if it cannot be serialised. The XML form holds dates to the second, and a
// text ends at its first NUL character.
std::string serializePropertyListXml(const PlistValue& value);

}  // namespace platform
