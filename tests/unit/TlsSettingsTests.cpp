/*
 * Checks how an administrator's TLS settings are joined with a floor of disabled protocol
 * versions. TlsSettings::layered takes both texts and returns them joined with the floor last, or
 * nothing when the first cannot be layered. Most tests compare that text directly. The last one
 * writes it to a file, lets a forked child load GnuTLS with it, and reads back the protocols the
 * child listed. That order matters, because the library takes in its settings as it loads.
 */
#include "TlsSettings.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ForkedChild.h"
#include "TempFolder.h"

namespace {

// Opens its own section, so its lines belong to [overrides] whichever section the text before it
// ended in.
const std::string kFloor =
    "# the floor\n"
    "[overrides]\n"
    "disabled-version = ssl3.0\n"
    "disabled-version = tls1.0\n"
    "disabled-version = tls1.1\n";

TEST(TlsSettings, anAdministratorsBlocklistIsKeptWholeWithTheFloorAfterIt) {
    const std::string administrators =
        "[global]\n"
        "override-mode = blocklist\n"
        "[priorities]\n"
        "SYSTEM = NORMAL:-VERS-TLS1.3\n"
        "[overrides]\n"
        "tls-disabled-mac = sha1 ; no SHA-1\n"
        "insecure-hash: md5";
    // The administrator's text has no newline at its end, so the first one ends its last line and
    // the second makes a blank line. A text that already ends in a newline gets just one more, and
    // an empty text gets none.
    EXPECT_EQ(TlsSettings::layered(administrators, kFloor), administrators + "\n\n" + kFloor);
    EXPECT_EQ(TlsSettings::layered("", kFloor), kFloor);
}

// Whatever the library's reader takes stays exactly as it stood.
TEST(TlsSettings, linesTheLibraryReadsAreKeptAsTheyStand) {
    // A byte order mark, CRLF line ends, an upper-case mode, indentation and comments all have to
    // pass through unchanged.
    const std::string administrators =
        "\xEF\xBB\xBF[global]\r\n"
        "override-mode = BLOCKLIST\r\n"
        "[overrides]\r\n"
        "  insecure-hash = sha1\r\n"
        "\r\n"
        "; a comment\r\n"
        "disabled-curve=secp192r1 # old\r\n";
    EXPECT_EQ(TlsSettings::layered(administrators, kFloor), administrators + "\n" + kFloor);
}

// Each of these would make the library ignore the file or the floor's lines
// in it, or read it otherwise than line by line.
TEST(TlsSettings, aFileThatCannotBeLayeredSoundlyLeavesTheFloorAlone) {
    // For every row the answer is nullopt, not the floor by itself, so a caller has to handle the
    // absent case. The text is a std::string because the NUL row gives its length, 11 + 1 + 1 =
    // 13; built from a plain C string it would end at the NUL.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"allowlist mode", "[global]\noverride-mode = allowlist\n"},
        {"a mode the library does not know", "[global]\noverride-mode = strict\n"},
        {"a line that is no entry", "[overrides]\ndisabled-curve\n"},
        {"a section left open", "[overrides\n"},
        {"a section closed after a comment", "[overrides ;]\n"},
        {"a name cut by a comment", "tls-disabled-mac ;= sha1\n"},
        {"a continued value", "[overrides]\nenabled-version = tls1.2\n  tls1.0\n"},
        {"a line longer than the reader takes",
         "[priorities]\nSYSTEM = " + std::string(2100, 'N') + "\n"},
        {"a NUL", std::string("[overrides]\0\n", 13)},
        {"more than the limit", std::string(TlsSettings::kMaximumBytes + 1, '#')},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(TlsSettings::layered(row.text, kFloor), std::nullopt);
    }
}

// The library itself reads the layered file: the administrator's disabled
// TLS 1.3 and the floor's disabled 1.0 and 1.1 both hold. It is loaded
// afresh in a child, since it reads the variable only as it loads.
TEST(TlsSettings, theLibraryHonoursBothTheAdministratorsSettingsAndTheFloor) {
    const char* kLibrary = "libgnutls.so.30";
    // RTLD_NOLOAD yields a handle only if the library is already in the process. A forked child
    // would inherit that copy, and its dlopen would not load the library afresh. The handle counts
    // as a reference, hence the dlclose.
    if (void* loaded = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        GTEST_SKIP() << kLibrary << " is loaded already and has read its settings";
    }
    const auto text = TlsSettings::layered("[overrides]\ndisabled-version = tls1.3\n", kFloor);
    ASSERT_TRUE(text);
    TempFolder folder;
    const auto file = folder.path() / "settings.conf";
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before the child starts.
    std::ofstream(file) << *text;
    const auto protocolsFile = folder.path() / "protocols";
    const auto result = runInForkedChild([&] {
        // Set in the child alone, which leaves the parent's environment as it was, and before
        // dlopen, since later would have no effect.
        setenv("GNUTLS_SYSTEM_PRIORITY_FILE", file.c_str(), 1);
        void* library = dlopen(kLibrary, RTLD_NOW);
        if (library == nullptr) {
            // Code 2 makes the parent skip the test, while 3 below makes it fail: a library that
            // is absent is no error, one that rejects the settings is.
            return 2;
        }
        using Init = int (*)(void**, const char*, const char**);
        using List = int (*)(void*, const unsigned**);
        using Name = const char* (*)(unsigned);
        // Looked up by name, so the test needs neither the library's headers nor a link against
        // it. The opaque priority type is passed as void*.
        auto init = reinterpret_cast<Init>(dlsym(library, "gnutls_priority_init"));
        auto list = reinterpret_cast<List>(dlsym(library, "gnutls_priority_protocol_list"));
        auto name = reinterpret_cast<Name>(dlsym(library, "gnutls_protocol_get_name"));
        void* priorities = nullptr;
        if (init == nullptr || list == nullptr || name == nullptr ||
            init(&priorities, "NORMAL", nullptr) < 0) {
            return 3;
        }
        const unsigned* protocols = nullptr;
        const int count = list(priorities, &protocols);
        // The child's memory is not shared with the parent, so the result goes through a file,
        // which is flushed when the stream is destroyed on return.
        std::ofstream out(protocolsFile);
        // With this blank and the one after each name, every name stands between two blanks and
        // the searches below match whole names only.
        out << " ";
        for (int i = 0; i < count; ++i) {
            out << name(protocols[i]) << " ";
        }
        return 0;
    });
    if (result.exited && result.code == 2) {
        GTEST_SKIP() << kLibrary << " is not installed";
    }
    ASSERT_TRUE(result.succeeded()) << result.describe();
    std::ifstream in(protocolsFile);
    const std::string protocols((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    EXPECT_EQ(protocols.find(" TLS1.3 "), std::string::npos) << protocols;
    EXPECT_EQ(protocols.find(" TLS1.1 "), std::string::npos) << protocols;
    EXPECT_EQ(protocols.find(" TLS1.0 "), std::string::npos) << protocols;
    // Guards the three checks above, which an empty list would also pass.
    EXPECT_NE(protocols.find(" TLS1.2 "), std::string::npos) << protocols;
}

}  // namespace
