#include "MainContext.h"

#include <glib.h>

#include <exception>
#include <mutex>
#include <utility>

#include "Log.h"

namespace platform {

namespace {

struct SourceUnref {
    void operator()(GSource* source) const { g_source_unref(source); }
};
using SourceHolder = std::unique_ptr<GSource, SourceUnref>;

struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextHolder = std::unique_ptr<GMainContext, ContextUnref>;

// Exceptions must not unwind through GLib's C frames.
void runGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

}  // namespace

struct RepeatingTimer::State {
    // Recursive, so a callback may destroy its own timer.
    std::recursive_mutex mutex;
    bool cancelled = false;
    std::function<void()> callback;
    SourceHolder source;

    static gboolean fire(gpointer data) {
        State& state = **static_cast<std::shared_ptr<State>*>(data);
        std::lock_guard lock(state.mutex);
        if (state.cancelled) {
            return G_SOURCE_REMOVE;
        }
        runGuarded(state.callback);
        return G_SOURCE_CONTINUE;
    }

    static void release(gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(data));
    }
};

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> callback)
    : interval_(interval), state_(std::make_shared<State>()) {
    state_->callback = std::move(callback);
    state_->source.reset(g_timeout_source_new(static_cast<guint>(interval.count())));
    // The source keeps the state alive for as long as GLib may still call it;
    // destroying the source drops that reference.
    auto sourceReference = std::make_unique<std::shared_ptr<State>>(state_);
    g_source_set_callback(state_->source.get(), &State::fire, sourceReference.release(),
                          &State::release);
    ContextHolder context(g_main_context_ref_thread_default());
    g_source_attach(state_->source.get(), context.get());
}

RepeatingTimer::~RepeatingTimer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    g_source_destroy(state_->source.get());
}

MainContextTimer::~MainContextTimer() {
    cancel();
}

void MainContextTimer::start(std::chrono::milliseconds delay, std::function<void()> callback) {
    cancel();
    callback_ = std::move(callback);
    source_ = g_timeout_add(static_cast<guint>(delay.count()), &MainContextTimer::fire, this);
}

void MainContextTimer::cancel() {
    if (source_ != 0) {
        g_source_remove(source_);
        source_ = 0;
    }
    callback_ = nullptr;
}

int MainContextTimer::fire(void* data) {
    auto* timer = static_cast<MainContextTimer*>(data);
    timer->source_ = 0;
    // Taken out first: the callback may restart the timer, or destroy it.
    const std::function<void()> callback = std::move(timer->callback_);
    timer->callback_ = nullptr;
    runGuarded(callback);
    return G_SOURCE_REMOVE;
}

void postToMainThread(std::function<void()> work) {
    SourceHolder source(g_idle_source_new());
    // Posted work is ordinary work, not background idling: it must not wait
    // behind redraws and other default-priority sources.
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    auto data = std::make_unique<std::function<void()>>(std::move(work));
    g_source_set_callback(
        source.get(),
        [](gpointer pending) -> gboolean {
            runGuarded(*static_cast<std::function<void()>*>(pending));
            return G_SOURCE_REMOVE;
        },
        data.release(),
        [](gpointer pending) {
            std::unique_ptr<std::function<void()>> owner(
                static_cast<std::function<void()>*>(pending));
        });
    g_source_attach(source.get(), g_main_context_default());
}

bool runMainContextUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    ContextHolder context(g_main_context_ref_thread_default());
    // `done` may turn true through another thread's work, with no source of
    // this context becoming ready; a short wake-up keeps checking it.
    SourceHolder wake(g_timeout_source_new(5));
    g_source_set_callback(
        wake.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(wake.get(), context.get());

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool finished = done();
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context.get(), TRUE);
        finished = done();
    }
    g_source_destroy(wake.get());
    return finished;
}

}  // namespace platform
