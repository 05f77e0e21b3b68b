// The system's name and version from os-release files.

#include <gtest/gtest.h>

#include "Files.h"
#include "SystemVersion.h"
#include "TempFolder.h"

namespace {

using platform::SystemVersion;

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

    const auto bare = SystemVersion::parse("NAME=Fedora\r\nVERSION_ID=40\r\n");
    EXPECT_EQ(bare.productName, "Fedora");
    EXPECT_EQ(bare.productVersion, "40");

    // A rolling release has no VERSION_ID: the version stays absent.
    const auto rolling = SystemVersion::parse("NAME=\"Arch Linux\"\nBUILD_ID=rolling\n");
    EXPECT_EQ(rolling.productName, "Arch Linux");
    EXPECT_EQ(rolling.productVersion, std::nullopt);
}

TEST(SystemVersion, takesTheFirstReadableFile) {
    TempFolder temp;
    writeWholeFile(temp / "usr-lib", "NAME=Fallback\nVERSION_ID=1\n");
    EXPECT_EQ(SystemVersion::fromFiles({temp / "missing", temp / "usr-lib"}).productName,
              "Fallback");

    writeWholeFile(temp / "etc", "NAME=First\nVERSION_ID=2\n");
    const auto first = SystemVersion::fromFiles({temp / "etc", temp / "usr-lib"});
    EXPECT_EQ(first.productName, "First");
    EXPECT_EQ(first.productVersion, "2");

    const auto none = SystemVersion::fromFiles({temp / "missing"});
    EXPECT_EQ(none.productName, std::nullopt);
    EXPECT_EQ(none.productVersion, std::nullopt);
}

}  // namespace
