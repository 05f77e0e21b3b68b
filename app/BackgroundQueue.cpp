#include "BackgroundQueue.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>

#include "Log.h"

namespace {

constexpr int kBackgroundNice = 10;
constexpr int kLowestBestEffortLevel = IOPRIO_BE_NR - 1;

// Linux keeps both priorities per thread, so this leaves the main thread and
// the rest of the process as they were. Failing to lower them only costs
// responsiveness, so the result is not checked.
void lowerCurrentThreadPriority() {
    const pid_t thread = gettid();
    setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kBackgroundNice);
    syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, thread,
            IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kLowestBestEffortLevel));
}

}  // namespace

namespace BackgroundQueue {

void dispatchAsync(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        lowerCurrentThreadPriority();
        try {
            work();
        } catch (...) {
            RUVO_LOG_EXCEPTION();
        }
    }).detach();
}

}  // namespace BackgroundQueue
