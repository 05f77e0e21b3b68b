#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "NoDestructor.h"

// One agent pass at a time in this process: a download, install and launch,
// or the launch of the installed agent. A join that arrives while a pass
// runs does not start a second one, which would write or remove the bundle
// the first is still writing; it writes its join details and is joined to
// the running pass, whose launch then carries them. When it came after that
// launch, the pass launches the installed agent once more at its end, so the
// running agent hears of the latest join.
class AgentPassGate {
public:
    static AgentPassGate& shared();

    AgentPassGate(const AgentPassGate&) = delete;
    AgentPassGate& operator=(const AgentPassGate&) = delete;

    // True when no pass ran: the caller's pass runs now and must end().
    bool begin();
    // A join that wrote its join details while a pass ran: true when it is
    // joined to that pass, false when the pass ended meanwhile and the join
    // is to begin() a pass of its own.
    bool join();
    // The running pass launched the agent, or tried to.
    void launched(bool started);
    // The running pass ended. True when it started the agent and a join
    // joined it after that: the installed agent is to be launched again.
    bool end();

private:
    AgentPassGate() = default;
    template <class T>
    friend class platform::NoDestructor;

    std::mutex mutex_;
    bool running_ = false;
    unsigned joins_ = 0;
    unsigned joinsAtLaunch_ = 0;
    bool started_ = false;
};

// A pass's hold on the gate, from a successful begin() to the end of the
// pass: letting go of it ends the pass, and runs `launchAgain` when the gate
// says the installed agent is to be launched once more.
class AgentPassTurn {
public:
    explicit AgentPassTurn(std::function<void()> launchAgain)
        : launchAgain_(std::move(launchAgain)) {}
    ~AgentPassTurn() {
        if (AgentPassGate::shared().end() && launchAgain_) {
            launchAgain_();
        }
    }
    AgentPassTurn(const AgentPassTurn&) = delete;
    AgentPassTurn& operator=(const AgentPassTurn&) = delete;

private:
    std::function<void()> launchAgain_;
};
