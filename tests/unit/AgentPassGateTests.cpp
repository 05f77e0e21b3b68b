/*
 * Drives the shared gate through whole passes: begin, optional joins around launched, then end,
 * whose result says whether to launch again. The gate outlives each test, so a pass left open
 * would make the next begin fail. The second test hands the ending to a scoped turn, which calls
 * its callback when a relaunch is due.
 */
#include <gtest/gtest.h>

#include "AgentPassGate.h"

namespace {

// One gate for the process: each case ends the pass it began.
TEST(AgentPassGate, aJoinDuringAPassIsJoinedAndLaunchedAgainOnlyWhenItCameAfterTheLaunch) {
    struct Case {
        const char* name;
        bool joinBeforeLaunch;
        bool joinAfterLaunch;
        bool started;
        bool launchAgain;
    };
    const Case cases[] = {
        {"no join", false, false, true, false},
        {"joined before the launch: it carries the details", true, false, true, false},
        {"joined after the launch", false, true, true, true},
        {"joined after a launch that failed", false, true, false, false},
    };
    auto& gate = AgentPassGate::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gate.begin());
        EXPECT_FALSE(gate.begin()) << "a second pass began while one ran";
        if (c.joinBeforeLaunch) {
            EXPECT_TRUE(gate.join());
        }
        gate.launched(c.started);
        if (c.joinAfterLaunch) {
            EXPECT_TRUE(gate.join());
        }
        EXPECT_EQ(gate.end(), c.launchAgain);
    }
    EXPECT_FALSE(gate.join()) << "no pass runs to be joined";
}

TEST(AgentPassGate, endingATurnEndsThePassAndLaunchesAgainWhenTheGateSaysSo) {
    auto& gate = AgentPassGate::shared();
    int launches = 0;
    ASSERT_TRUE(gate.begin());
    {
        AgentPassTurn turn([&launches] { ++launches; });
        gate.launched(true);
        EXPECT_TRUE(gate.join());
    }
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(gate.begin()) << "the turn did not end the pass";
    // This temporary dies at the end of the statement and closes the pass begun above. Nobody
    // joined that pass, so the count stays at 1.
    AgentPassTurn{[&launches] { ++launches; }};
    EXPECT_EQ(launches, 1);
}

}  // namespace
