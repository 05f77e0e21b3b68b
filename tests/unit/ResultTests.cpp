/*
 * Checks that a Result or Status gives access to just the side it holds, value or error, and that
 * an Error keeps its text and system error number as context is added.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include "Result.h"

namespace {

using platform::Error;
using platform::Result;
using platform::Status;

Result<std::unique_ptr<int>> make(bool succeed) {
    if (!succeed) {
        return Error("no value");
    }
    return std::make_unique<int>(7);
}

TEST(Result, holdsEitherAValueOrAnError) {
    auto made = make(true);
    ASSERT_TRUE(made.ok());
    // The first star reaches the unique_ptr held by the Result, the second the int it points to.
    EXPECT_EQ(**made, 7);
    // A unique_ptr cannot be copied, so the Result has to be an rvalue for value() to hand
    // ownership out.
    const std::unique_ptr<int> taken = std::move(made).value();
    EXPECT_EQ(*taken, 7);

    const auto failed = make(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no value");
    EXPECT_EQ(Result<std::string>(Error("x")).valueOr("fallback"), "fallback");

    // A default-constructed Status means success.
    const Status done;
    EXPECT_TRUE(done);
    const Status refused = Error("refused");
    EXPECT_EQ(refused.error().text(), "refused");
}

// Reading the wrong side is a fault in the caller; it must not read garbage.
TEST(Result, readingTheMissingSideThrows) {
    EXPECT_THROW((void)make(false).value(), std::logic_error);
    EXPECT_THROW((void)make(true).error(), std::logic_error);
    EXPECT_THROW((void)Status().error(), std::logic_error);
}

TEST(Result, systemErrorsKeepTheirNumberThroughAddedContext) {
    // The context goes in front, joined by a colon, and the number survives the wrapping.
    const Error error = Error::fromErrno("open /x", ENOENT).within("Could not copy");
    EXPECT_EQ(error.text(), "Could not copy: open /x: No such file or directory");
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_EQ(Error("plain").errorNumber(), 0);
}

}  // namespace
