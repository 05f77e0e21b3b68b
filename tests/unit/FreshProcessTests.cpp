#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "FreshProcess.h"

TEST(FreshProcess, aFailureInsideIsReportedWithItsMessage) {
    EXPECT_NONFATAL_FAILURE(runInFreshProcess([] { EXPECT_EQ(1, 2) << "the detail that matters"; }),
                            "the detail that matters");
}
