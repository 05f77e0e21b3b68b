/*
 * Checks that the sweep at start deletes partial downloads whose process has ended and keeps those
 * of the running one. It works on real files under a temporary home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DownloadFiles.h"
#include "Files.h"
#include "ProcessIdentity.h"
#include "StatusText.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;

TEST(DownloadFiles, startSweepsOnlyTheDownloadsOfEndedProcesses) {
    TempFolder temp;
    ScopedHome home{temp / "home"};
    const fs::path folder = platform::downloadsFolderPath();
    // The fallback of 99 makes a failed sweep differ from one that found nothing.
    EXPECT_EQ(platform::sweepAbandonedDownloads().valueOr(99), 0u) << "no folder yet";

    auto ended = platform::currentProcessIdentity();
    ASSERT_TRUE(ended);
    // A changed start time gives an identity that no running process has.
    ended->startTime += 1;
    const std::string running = platform::downloadFilePrefix() + "a1B2c3";
    const std::string killed = "download-" + platform::identityText(*ended) + "-x9Y8z7";
    // Carries no process identity at all, and is swept too.
    const std::string older = "download-Qw3rTy";
    for (const auto& name : {running, killed, older, std::string("other")}) {
        writeWholeFile(folder / name, "partial body");
    }

    const auto swept = platform::sweepAbandonedDownloads();
    ASSERT_TRUE(swept) << failureText(swept);
    EXPECT_EQ(*swept, 2u);
    EXPECT_TRUE(fs::exists(folder / running));
    EXPECT_FALSE(fs::exists(folder / killed));
    EXPECT_FALSE(fs::exists(folder / older));
    EXPECT_TRUE(fs::exists(folder / "other"));
}

}  // namespace
