#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The child's side of runInFreshProcess. The child of a death test prints
// none of its own failures, so those of the calling thread are collected here
// and written to its standard error, which is what the parent shows when the
// child fails. Failures on other threads still fail the child, unprinted.
template <class Body>
[[noreturn]] void runBodyAndExit(Body& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    bool failed = ::testing::Test::HasFailure();
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (result.failed()) {
            failed = true;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                         result.file_name() != nullptr ? result.file_name() : "unknown",
                         result.line_number(), result.message());
        }
    }
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
}

// Runs a test body in a new process, so it starts with untouched process-wide
// objects (the session store, the standard preferences). A failing
// expectation inside makes the child exit non-zero, and the parent reports
// the child's failures.
template <class Body>
void runInFreshProcess(Body&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runBodyAndExit(body), ::testing::ExitedWithCode(0), "");
}
