/*
 * Checks that a process identity (id, start time and boot id) matches exactly one process and
 * survives the trip through its text form. The tests take an identity from the running process or
 * a forked child, then alter it or end the child and ask whether it still runs. The child is held
 * on a pipe, so its end comes exactly when the parent closes the write end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ProcessIdentity.h"

namespace {

using platform::ProcessIdentity;

TEST(ProcessIdentity, theCallerRunsAndReadsBackFromItsText) {
    const auto self = platform::currentProcessIdentity();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, getpid());
    EXPECT_TRUE(platform::processIsRunning(*self));
    EXPECT_EQ(platform::parseIdentityText(platform::identityText(*self)), self);

    // The same id with another start, or from another boot, is another
    // process: the id was taken again.
    ProcessIdentity reused = *self;
    reused.startTime += 1;
    EXPECT_FALSE(platform::processIsRunning(reused));
    ProcessIdentity rebooted = *self;
    // Keeps the length and changes at least the first character, so the boot id surely differs.
    rebooted.bootId = std::string(rebooted.bootId.size(), rebooted.bootId[0] == 'a' ? 'b' : 'a');
    EXPECT_FALSE(platform::processIsRunning(rebooted));
}

TEST(ProcessIdentity, anEndedChildNoLongerRunsEvenBeforeItIsReaped) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this close the child would hold a write end itself, and its read would never see
        // end of file.
        close(ready[1]);
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        _exit(0);
    }
    close(ready[0]);
    const auto running = platform::processIdentityOf(child);
    ASSERT_TRUE(running);
    EXPECT_TRUE(platform::processIsRunning(*running));

    close(ready[1]);
    siginfo_t info{};
    // Waits for the exit but leaves the zombie in place.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(platform::processIsRunning(*running)) << "a zombie counts as ended";
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(platform::processIsRunning(*running));
}

TEST(ProcessIdentity, refusesTextsThatNameNoProcess) {
    // The refused texts include id 0, a negative id, uppercase hex and anything trailing.
    for (const char* text : {"", "-", "12", "12-34", "12-34-", "x-34-ab", "12-x-ab", "0-34-ab",
                             "-12-34-ab", "12-34-AB", "12-34-ab cd", "12--34-ab"}) {
        EXPECT_FALSE(platform::parseIdentityText(text)) << text;
    }
    EXPECT_EQ(platform::parseIdentityText("12-34-ab09"), (ProcessIdentity{12, 34, "ab09"}));
}

}  // namespace
