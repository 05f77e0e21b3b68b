#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "PrivateOverlay.h"

// The authorisation service that pkexec asks, as a test world holds it: a
// private /run, and in it, for answering(), a system bus at the standard
// address with the real policy daemon on it, whose one rule answers every
// request of `user` to run a program as root. none() leaves the bus out, so
// pkexec fails as on a computer without a policy daemon. The process's mount
// namespace must be private; throws when a daemon does not come up.
class PolicyDaemon {
public:
    static std::unique_ptr<PolicyDaemon> none();
    static std::unique_ptr<PolicyDaemon> answering(const std::string& user, bool allowed);
    ~PolicyDaemon();
    PolicyDaemon(const PolicyDaemon&) = delete;
    PolicyDaemon& operator=(const PolicyDaemon&) = delete;

private:
    PolicyDaemon();
    void start(const std::string& user, bool allowed);

    PrivateOverlay run_;
    std::optional<std::filesystem::path> rules_;
    pid_t bus_ = -1;
    pid_t daemon_ = -1;
};
