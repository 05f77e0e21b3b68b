#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

// Runs a server on its own thread, and takes it off the network and back on
// the same address and port on request: while it is down the listening
// socket is really closed, so clients have their connections refused rather
// than answered late.
class Listener {
public:
    // `stopped` runs when the server ends by itself (not through setDown or
    // stop); it may run on the server's thread.
    Listener(httplib::Server& server, std::string address, int port, std::function<void()> stopped);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and starts serving; false when the port cannot be bound.
    bool bind();
    void start();

    // Taking it down returns at once; bringing it back up first waits for
    // the connections still open from before to end. False, with the reason,
    // when the port cannot be bound again.
    bool setDown(bool down, std::string& error);
    bool isDown() const { return down_; }

    void stop();

private:
    void serve();
    void joinThread();

    httplib::Server& server_;
    std::string address_;
    int port_;
    std::function<void()> stopped_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> down_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace standin
