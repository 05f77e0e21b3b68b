#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// Runs a test body in a new process, so it starts with untouched process-wide
// objects (the session store, the standard preferences). A failing
// expectation inside makes the child exit non-zero, and the parent reports
// the child's output.
template <class Body>
void runInFreshProcess(Body&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same for a braced block: RUVO_IN_FRESH_PROCESS({ ... });
#define RUVO_IN_FRESH_PROCESS(...) runInFreshProcess([&] { __VA_ARGS__; })
