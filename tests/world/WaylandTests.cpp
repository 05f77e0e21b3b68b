// The whole application under Wayland (a headless weston, no X server):
// the window opens, the join page loads, and a page that joins by itself
// ends with the stand-in agent running.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AppUnderTest.h"
#include "Files.h"
#include "Fixtures.h"
#include "StandinService.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kWorldReady = AppWorld::initialise();

TEST(Wayland, thePageLoadsAndAJoinStartsTheAgent) {
    RUVO_REQUIRE_TEST_WORLD();
    RUVO_REQUIRE_FIXTURES();
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
    ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
    const auto service = StandinService::fromEnvironment();
    service.setOutage(false);
    service.reset();
    AppHome home;
    // The web engine's sandbox lets its helpers reach the compositor only
    // by a socket name in the runtime folder, as a desktop session has it.
    const fs::path socket = std::getenv("WAYLAND_DISPLAY");
    fs::create_symlink(socket, home.runtimeFolder() / socket.filename());
    const std::string key = "918273645";
    RunningApp running(home,
                       {"-DC", "com", "-PellarToken", std::string(StandinOrganisations::kAcmeToken),
                        "-pathForPellar", "join?join=" + key},
                       {"WAYLAND_DISPLAY=" + socket.filename().string()});
    ASSERT_TRUE(service.waitForPageEvent("loaded", 60s))
        << readWholeFile(home.home() / "early-output.txt") << running.log();
    const auto sent = service.waitForPageEvent("join-sent", 30s);
    ASSERT_TRUE(sent) << running.log();
    EXPECT_EQ(sent->body.value("sessionKey", ""), key);
    const auto reports = service.waitForAgentReports(1, 90s);
    ASSERT_EQ(reports.size(), 1u) << running.log();
    EXPECT_EQ(reports[0].sessionKey, key);
    EXPECT_TRUE(running.running());
    // Nothing of the window fell back to X: there is none.
    EXPECT_EQ(running.countInLog("cannot open display"), 0u) << running.log();
}

}  // namespace
