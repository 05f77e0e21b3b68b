/*
 * Tests reading and writing of property lists, from the ordered dictionary up to whole XML and
 * binary documents. Values built by small helpers are serialized, parsed back and compared, and
 * python3 serves as a second reader and writer so that a mistake shared by both directions can't
 * hide. Further tests feed malformed, too deep or too large input, which must give an absent
 * result. The last part fixes the plain text form of each kind of value.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Files.h"
#include "PropertyList.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Adds the entries with set in the order given, so the order in the braces becomes the key order
// that the tests compare.
PlistDict dictOf(std::initializer_list<std::pair<std::string, PlistValue>> entries) {
    PlistDict dict;
    for (const auto& [key, value] : entries) {
        dict.set(key, value);
    }
    return dict;
}

// Wraps a body in the XML header and the plist element, so a test spells out only the value it is
// about.
std::string xmlDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

// 2020-01-02T03:04:05Z counted from 2001-01-01T00:00:00Z.
constexpr double kSampleDate = 599627045;

// One dictionary with the values that are easiest to lose: keys out of alphabetical order, text
// that needs escaping, both ends of the 64-bit range, a whole number that must stay a real, a zero
// byte, a date before the epoch and empty containers. The JSON expected from the Python reader
// further down repeats these entries in this order, so a change here needs the same change there.
PlistValue everyKind() {
    return PlistValue(dictOf({
        {"zebra", "first key, not sorted"},
        {"text", "a < b & c > \"d\" 'e' caf\xc3\xa9"},
        {"empty", ""},
        {"count", 42},
        {"negative", std::int64_t{-7}},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"smallest", std::numeric_limits<std::int64_t>::min()},
        {"ratio", 0.1},
        {"whole", 3.0},
        {"yes", true},
        {"no", false},
        {"bytes", PlistData{{0x00, 0x01, 0xfe, 0xff}}},
        {"when", PlistDate{kSampleDate}},
        {"before", PlistDate{-86400}},
        {"list", PlistArray{1, "two", PlistArray{}, PlistDict{}}},
        {"nested", dictOf({{"inner", dictOf({{"deep", 1.5}})}})},
    }));
}

// Runs python3 with a script and returns its standard output, or absent when
// it did not exit cleanly.
std::optional<std::string> runPython(const std::string& script, const fs::path& argument) {
    // The shell sees both the script and the path inside single quotes, so neither may contain a
    // single quote. The scripts in these tests use double quotes for that reason.
    const std::string command = "python3 -c '" + script + "' '" + argument.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    // fread gives 0 at end of file, which ends the loop; the count is used because the last block
    // is usually shorter than the buffer.
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, count);
    }
    const int status = pclose(pipe);
    // pclose returns a wait status, not an exit code, so it has to be taken apart. A signal, a
    // Python exception and a missing python3 all end up as an absent result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

bool havePython() {
    // Zero needs both a python3 that starts and a plistlib that imports; the tests that depend on
    // them skip otherwise.
    return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}

TEST(PlistDictTest, keepsInsertionOrderAndReplacesInPlace) {
    PlistDict dict = dictOf({{"b", 1}, {"a", 2}, {"c", 3}});
    // Setting a key that exists must leave it in the middle and not move it to the end.
    dict.set("a", "replaced");
    EXPECT_EQ(dict.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(*dict.find("a"), PlistValue("replaced"));
    EXPECT_TRUE(dict.erase("b"));
    EXPECT_FALSE(dict.erase("b"));
    EXPECT_EQ(dict.keys(), (std::vector<std::string>{"a", "c"}));
    // With "b" gone the positions close up: "a" is at 0 and "c", holding 3, at 1.
    EXPECT_EQ(dict.valueAt(1), PlistValue(3));
    EXPECT_EQ(dict.find("missing"), nullptr);
}

// Because equality ignores order, a test that cares about order has to compare keys() as well.
TEST(PlistDictTest, equalityIgnoresKeyOrder) {
    EXPECT_EQ(dictOf({{"a", 1}, {"b", 2}}), dictOf({{"b", 2}, {"a", 1}}));
    EXPECT_NE(dictOf({{"a", 1}, {"b", 2}}), dictOf({{"a", 1}, {"b", 3}}));
    EXPECT_NE(dictOf({{"a", 1}}), dictOf({{"a", 1}, {"b", 2}}));
}

TEST(PropertyListXml, readsEveryKindInDocumentOrder) {
    const auto parsed = parsePropertyList(
        xmlDocument("<dict><key>z</key><string>a&amp;b</string><key>a</key><integer>-5</integer>"
                    "<key>r</key><real>2.5</real><key>t</key><true/><key>f</key><false/>"
                    "<key>d</key><data>AQL/</data><key>when</key><date>2020-01-02T03:04:05Z</date>"
                    "<key>list</key><array><integer>1</integer><string>x</string></array>"
                    "<key>sub</key><dict><key>k</key><string>v</string></dict></dict>"));
    ASSERT_TRUE(parsed.has_value());
    const auto* dict = parsed->get<PlistDict>();
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(dict->keys(),
              (std::vector<std::string>{"z", "a", "r", "t", "f", "d", "when", "list", "sub"}));
    EXPECT_EQ(*dict->find("z"), PlistValue("a&b"));
    EXPECT_EQ(*dict->find("a"), PlistValue(std::int64_t{-5}));
    EXPECT_EQ(*dict->find("r"), PlistValue(2.5));
    EXPECT_EQ(*dict->find("t"), PlistValue(true));
    EXPECT_EQ(*dict->find("f"), PlistValue(false));
    EXPECT_EQ(*dict->find("d"), PlistValue(PlistData{{0x01, 0x02, 0xff}}));
    EXPECT_EQ(*dict->find("when"), PlistValue(PlistDate{kSampleDate}));
    EXPECT_EQ(*dict->find("list"), PlistValue(PlistArray{1, "x"}));
    EXPECT_EQ(*dict->find("sub"), PlistValue(dictOf({{"k", "v"}})));
}

TEST(PropertyListXml, roundTripsEveryKind) {
    const PlistValue original = everyKind();
    const std::string xml = serializePropertyListXml(original);
    const auto back = parsePropertyList(xml);
    ASSERT_TRUE(back.has_value()) << xml;
    EXPECT_EQ(*back, original) << xml;
    // The equality above would also hold for shuffled keys, so the order is checked separately.
    EXPECT_EQ(back->get<PlistDict>()->keys(), original.get<PlistDict>()->keys());
}

TEST(PropertyListXml, roundTripsNonDictionaryRoots) {
    for (const PlistValue& root :
         {PlistValue("just text"), PlistValue(-1), PlistValue(PlistArray{true, 0.5})}) {
        const auto back = parsePropertyList(serializePropertyListXml(root));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, root);
    }
}

// Covers empty input, other formats, a tag that is never closed, a key followed by another key in
// place of a value, and a binary header with nothing usable after it.
TEST(PropertyListXml, rejectsWhatIsNotAPropertyList) {
    for (const std::string& bytes :
         {std::string(), std::string("garbage"), std::string("{\"json\": true}"),
          xmlDocument("<dict><key>a</key><string>unterminated</dict>"),
          xmlDocument("<dict><key>a</key><key>b</key><string>x</string></dict>"),
          std::string("bplist00\x01\x02", 10)}) {
        EXPECT_EQ(parsePropertyList(bytes), std::nullopt) << bytes;
    }
}

// A binary property list of `count` arrays, each holding `refs` references
// to the next one; the last is empty.
std::string chainedBinaryArrays(std::size_t count, unsigned refs) {
    std::string bytes = "bplist00";
    // Remembers where each array starts, because the offset table behind the objects has to list
    // these positions in object order.
    std::vector<std::uint32_t> offsets;
    const auto appendBigEndian = [&](std::uint64_t value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        // The last array holds nothing, which ends the chain; a reference from it would point past
        // the last object.
        const unsigned held = i + 1 < count ? refs : 0;
        // The high half of the marker byte means array and the low half is the number of elements,
        // so refs must stay below 15, the value that announces a separate length.
        bytes.push_back(static_cast<char>(0xA0 | held));
        for (unsigned r = 0; r < held; ++r) {
            // The references of one array all name the same next array. With two of them the file
            // stays small while the number of paths through it doubles at each level.
            appendBigEndian(i + 1, 4);
        }
    }
    const std::uint64_t table = bytes.size();
    for (const auto offset : offsets) {
        appendBigEndian(offset, 4);
    }
    // From here on comes the fixed 32-byte trailer: six zero bytes, the width of an offset, the
    // width of a reference, then the object count, the root index and the position of the offset
    // table in 8 bytes each. The two widths must match the 4 bytes used above.
    bytes.append(6, '\0');
    bytes.push_back(4);
    bytes.push_back(4);
    appendBigEndian(count, 8);
    appendBigEndian(0, 8);
    appendBigEndian(table, 8);
    return bytes;
}

// Pairs the deepest accepted nesting with one level more, for XML and for binary. A chain of 257
// binary arrays has 256 references below one another and passes like 256 nested XML arrays; 258
// fails. Depth alone is not enough: 40 arrays with two references each are shallow, yet following
// every path would reach the last one 2^39 times, about 550 billion. The row with a replaced byte
// changes offset 12, the low byte of the first array's reference, so it names object 127 in a list
// of three.
TEST(PropertyListLimits, refusesWhatWouldExhaustTheStackOrTheMemory) {
    const auto nestedXml = [](std::size_t depth) {
        std::string body;
        for (std::size_t i = 0; i < depth; ++i) {
            body += "<array>";
        }
        for (std::size_t i = 0; i < depth; ++i) {
            body += "</array>";
        }
        return xmlDocument(body);
    };
    const struct {
        const char* what;
        std::string bytes;
        bool read;
    } cases[] = {
        {"XML as deep as a list may be", nestedXml(256), true},
        {"XML one level deeper", nestedXml(257), false},
        {"XML two million levels deep", nestedXml(2'000'000), false},
        {"XML levels hidden in a comment still count",
         xmlDocument("<!--" + std::string(300, '<') + "a>" + "-->" + "<array></array>"), true},
        {"binary as deep as a list may be", chainedBinaryArrays(257, 1), true},
        {"binary one level deeper", chainedBinaryArrays(258, 1), false},
        {"binary a hundred thousand levels deep", chainedBinaryArrays(100'000, 1), false},
        {"binary that doubles at each of 40 levels", chainedBinaryArrays(40, 2), false},
        {"binary that refers to a value it does not hold",
         chainedBinaryArrays(3, 1).replace(12, 1, "\x7f"), false},
        {"larger than any list this program reads",
         xmlDocument("<string>" + std::string(platform::kMaximumPropertyListBytes, 'a') +
                     "</string>"),
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(parsePropertyList(row.bytes).has_value(), row.read);
    }
}

// Found by fuzzing: a binary list whose text decodes to a NUL made
// libplist's getter assert, ending the process.
TEST(PropertyListBinary, readsATextHoldingANulWithoutEndingTheProcess) {
    // The length is passed explicitly because the bytes contain zeros, at which a plain C string
    // would end.
    const std::string bytes(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\x63\x00\x00\x00\x01\x51\x00\x00"
        "\x00\x02\xa1\x00\x00\x00\x03\xa1\x00\x00\x00\x04\xa0\x00\x00\x00"
        "\x08\x00\x00\x00\x0d\x00\x00\x00\x12\x00\x00\x00\x17\x00\x00\x00"
        "\x1c\x00\x00\x00\x61\x00\x00\x03\x0f\x40\x00\x00\x00\x00\x00\x04"
        "\x04\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x1d",
        89);
    EXPECT_TRUE(parsePropertyList(bytes).has_value());
}

TEST(PropertyListXml, keepsIntegersBeyondTheSignedRangeAsReals) {
    const auto parsed = parsePropertyList(xmlDocument("<integer>18446744073709551615</integer>"));
    ASSERT_TRUE(parsed.has_value());
    // The number is 2^64 - 1, which a double can't hold exactly. Both sides round to 2^64, so the
    // comparison is exact all the same.
    EXPECT_EQ(*parsed, PlistValue(18446744073709551615.0));
}

TEST(PropertyListXml, isReadBackByAnIndependentReader) {
    if (!havePython()) {
        GTEST_SKIP() << "python3 with plistlib is not installed";
    }
    TempFolder folder;
    const fs::path file = folder.path() / "every.plist";
    writeWholeFile(file, serializePropertyListXml(everyKind()));

    // Each value is printed with its kind, since JSON would not tell data or a date from text. The
    // bool test has to come before the int test because Python's bool is a kind of int.
    // Dictionaries become lists of pairs, so the comparison also covers key order.
    const std::string script = R"(
import plistlib, sys, json, datetime
def conv(v):
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, int): return ["int", v]
    if isinstance(v, float): return ["real", v]
    if isinstance(v, str): return ["string", v]
    if isinstance(v, bytes): return ["data", v.hex()]
    if isinstance(v, datetime.datetime): return ["date", v.isoformat()]
    if isinstance(v, list): return ["array", [conv(x) for x in v]]
    if isinstance(v, dict): return ["dict", [[k, conv(x)] for k, x in v.items()]]
    raise TypeError(type(v))
print(json.dumps(conv(plistlib.load(open(sys.argv[1], "rb")))))
)";
    const auto output = runPython(script, file);
    ASSERT_TRUE(output.has_value());
    const auto expected = nlohmann::json::parse(R"(["dict", [
        ["zebra", ["string", "first key, not sorted"]],
        ["text", ["string", "a < b & c > \"d\" 'e' caf\u00e9"]],
        ["empty", ["string", ""]],
        ["count", ["int", 42]],
        ["negative", ["int", -7]],
        ["largest", ["int", 9223372036854775807]],
        ["smallest", ["int", -9223372036854775808]],
        ["ratio", ["real", 0.1]],
        ["whole", ["real", 3.0]],
        ["yes", ["bool", true]],
        ["no", ["bool", false]],
        ["bytes", ["data", "0001feff"]],
        ["when", ["date", "2020-01-02T03:04:05"]],
        ["before", ["date", "2000-12-31T00:00:00"]],
        ["list", ["array", [["int", 1], ["string", "two"], ["array", []], ["dict", []]]]],
        ["nested", ["dict", [["inner", ["dict", [["deep", ["real", 1.5]]]]]]]]
    ]])");
    EXPECT_EQ(nlohmann::json::parse(*output), expected) << *output;
}

TEST(PropertyListBinary, readsWhatAnIndependentWriterWrote) {
    if (!havePython()) {
        GTEST_SKIP() << "python3 with plistlib is not installed";
    }
    TempFolder folder;
    const fs::path file = folder.path() / "binary.plist";
    const std::string script = R"(
import plistlib, sys, datetime
value = {"zeta": "z", "alpha": -3, "ratio": 0.25, "flag": True, "raw": b"\x00\xff",
         "when": datetime.datetime(2020, 1, 2, 3, 4, 5), "list": [1, "two", {"k": "v"}]}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
)";
    ASSERT_TRUE(runPython(script, file).has_value());
    const std::string bytes = readWholeFile(file);
    // Makes sure the binary reader is what gets tested; an XML file would parse to the same value
    // and prove nothing about it.
    ASSERT_EQ(bytes.rfind("bplist00", 0), 0u);

    const auto parsed = parsePropertyList(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, PlistValue(dictOf({{"zeta", "z"},
                                          {"alpha", std::int64_t{-3}},
                                          {"ratio", 0.25},
                                          {"flag", true},
                                          {"raw", PlistData{{0x00, 0xff}}},
                                          {"when", PlistDate{kSampleDate}},
                                          {"list", PlistArray{1, "two", dictOf({{"k", "v"}})}}})));
}

// A value and the exact text that toText must give for it.
struct TextCase {
    PlistValue value;
    std::string expected;
};

class PlistText : public testing::TestWithParam<TextCase> {};

TEST_P(PlistText, givesTheTextFormOfEachKind) {
    EXPECT_EQ(GetParam().value.toText(), GetParam().expected);
}

// The large negative integer is -(2^53 + 1), which would change if it passed through a double.
// Inside a container a text with a space or an empty text is quoted, while at the top level text
// stays as it is. Data is grouped by four bytes. The date half a second before the epoch shows
// that fractions round down, to 23:59:59, and not toward zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlistText,
    testing::Values(
        TextCase{"unchanged text, with spaces", "unchanged text, with spaces"}, TextCase{"", ""},
        TextCase{42, "42"}, TextCase{std::int64_t{-9007199254740993}, "-9007199254740993"},
        TextCase{1.5, "1.5"}, TextCase{3.0, "3"}, TextCase{0.1, "0.1"}, TextCase{-0.0, "-0"},
        TextCase{1e21, "1e+21"}, TextCase{true, "1"}, TextCase{false, "0"},
        TextCase{PlistArray{"a", "b c", 1, PlistArray{}}, "(a, \"b c\", 1, ())"},
        TextCase{PlistValue(dictOf({{"host", "proxy.example"}, {"port", 8080}, {"two words", ""}})),
                 "{host = proxy.example; port = 8080; \"two words\" = \"\";}"},
        TextCase{PlistValue(PlistDict{}), "{}"},
        TextCase{PlistData{{0x01, 0x02, 0x03, 0x04, 0xab}}, "<01020304 ab>"},
        TextCase{PlistDate{0}, "2001-01-01 00:00:00 +0000"},
        TextCase{PlistDate{-0.5}, "2000-12-31 23:59:59 +0000"},
        TextCase{PlistDate{kSampleDate}, "2020-01-02 03:04:05 +0000"}));

}  // namespace
