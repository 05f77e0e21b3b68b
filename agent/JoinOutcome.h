#pragma once

#include <memory>

#include "HttpClient.h"
#include "SignedImagePass.h"

// Why a join did not end with the agent running, as the customer can act on
// it. The log keeps the technical lines; this is what the window tells.
enum class JoinFailure {
    // The service did not answer the agent check (no connection, an error).
    ServiceUnreachable,
    // The agent's image did not arrive: the connection failed or the server
    // answered with an error.
    DownloadFailed,
    // The disk had no room for the image or the agent.
    DiskFull,
    // The folder for the image or the agent cannot be written.
    NotWritable,
    // What arrived is not an image of the publisher's agent, or does not
    // attach.
    ImageDamaged,
    // The agent is in place but did not start.
    LaunchFailed,
};

// What the window implements to hear how joins end. Every call arrives on
// the main context, in order.
class JoinOutcomeObserver {
public:
    virtual ~JoinOutcomeObserver() = default;
    virtual void joinFailed(JoinFailure failure) = 0;
    virtual void agentStarted() = 0;
};

// The reports of the join flow: the agent check, the agent pass and the
// launch of an installed agent each say how the join ended. A join that
// joins a running pass reports nothing of its own; that pass does.
namespace JoinOutcome {

// Held weakly: a window that has gone is simply not told. Any thread.
void setObserver(std::weak_ptr<JoinOutcomeObserver> observer);

// Any thread.
void failed(JoinFailure failure);
void agentStarted();

// The failure a download's error stands for.
JoinFailure failureOfDownload(const platform::HttpError& error);
// The failure a step of the agent's image pass stands for.
JoinFailure failureOfImage(const ImageError& error);

}  // namespace JoinOutcome
