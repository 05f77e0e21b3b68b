// The system's name and version from os-release files.

#include <gtest/gtest.h>

#include "Files.h"
#include "SystemVersion.h"
#include "TempFolder.h"

namespace {

using platform::SystemVersion;

// The first text sets traps around the wanted keys: PRETTY_NAME ends in NAME, a commented NAME
// comes before the real one, and VERSION stands beside VERSION_ID. Escaped double quotes must come
// out as plain ones.
TEST(SystemVersion, readsNameAndVersionIdInTheirQuotedForms) {
    const auto version = SystemVersion::parse(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "# NAME=\"Commented\"\n"
        "NAME=\"Debian \\\"GNU\\\"/Linux\"\n"
        "VERSION_ID='12'\n"
        "VERSION=\"12 (bookworm)\"\n"
        "ID=debian\n");
    EXPECT_EQ(version.productName, "Debian \"GNU\"/Linux");
    EXPECT_EQ(version.productVersion, "12");

    // Unquoted values with CRLF line ends: the carriage return must not stay in the value.
    const auto bare = SystemVersion::parse("NAME=Fedora\r\nVERSION_ID=40\r\n");
    EXPECT_EQ(bare.productName, "Fedora");
    EXPECT_EQ(bare.productVersion, "40");
}

// Rolling releases have no VERSION_ID; what a file lacks never becomes
// "(null)" in the name and version a server is told.
TEST(SystemVersion, fallsBackToBuildIdThenVersionAndNeverToNothing) {
    struct Case {
        const char* osRelease;
        std::optional<std::string> version;
        std::string nameAndVersion;
    };
    // BUILD_ID wins over VERSION in the first row. An empty VERSION_ID counts as present, so the
    // version is empty and not absent, yet the joined text is "Void" without a trailing blank.
    // Without a NAME the joined text starts with "Linux".
    const Case cases[] = {
        {"NAME=\"Arch Linux\"\nBUILD_ID=rolling\nVERSION=x\n", "rolling", "Arch Linux rolling"},
        {"NAME=Gentoo\nVERSION=\"2.15\"\n", "2.15", "Gentoo 2.15"},
        {"NAME=Void\nVERSION_ID=\n", "", "Void"},
        {"NAME=Void\n", std::nullopt, "Void"},
        {"ID=custom\nVERSION_ID=7\n", "7", "Linux 7"},
        {"", std::nullopt, "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease);
        const auto version = SystemVersion::parse(c.osRelease);
        EXPECT_EQ(version.productVersion, c.version);
        EXPECT_EQ(version.nameAndVersion(), c.nameAndVersion);
    }
    EXPECT_EQ(SystemVersion{}.nameAndVersion(), "Linux");
}

TEST(SystemVersion, takesTheFirstReadableFile) {
    TempFolder temp;
    writeWholeFile(temp / "usr-lib", "NAME=Fallback\nVERSION_ID=1\n");
    // The missing first path is skipped without an error.
    EXPECT_EQ(SystemVersion::fromFiles({temp / "missing", temp / "usr-lib"}).productName,
              "Fallback");

    writeWholeFile(temp / "etc", "NAME=First\nVERSION_ID=2\n");
    // Both files are readable now, so the order of the list decides, and nothing is merged from
    // the second.
    const auto first = SystemVersion::fromFiles({temp / "etc", temp / "usr-lib"});
    EXPECT_EQ(first.productName, "First");
    EXPECT_EQ(first.productVersion, "2");

    // With no readable file both fields stay absent; the "Linux" default appears only in
    // nameAndVersion.
    const auto none = SystemVersion::fromFiles({temp / "missing"});
    EXPECT_EQ(none.productName, std::nullopt);
    EXPECT_EQ(none.productVersion, std::nullopt);
}

}  // namespace
