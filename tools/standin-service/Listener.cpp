/*
 * Serves on a thread of its own and tells a server that ended by itself from one that was told to:
 * setDown and stop raise a flag before they stop the server, and serve calls stopped_ when neither
 * flag is up. bind has to succeed before start, because serve listens on the socket already bound.
 */
#include "Listener.h"

namespace standin {

Listener::Listener(httplib::Server& server, std::string address, int port,
                   std::function<void()> stopped)
    : server_(server), address_(std::move(address)), port_(port), stopped_(std::move(stopped)) {}

Listener::~Listener() {
    stop();
}

bool Listener::bind() {
    return server_.bind_to_port(address_, port_);
}

void Listener::start() {
    std::lock_guard lock(mutex_);
    thread_ = std::thread(&Listener::serve, this);
}

void Listener::serve() {
    server_.listen_after_bind();
    if (!down_ && !stopping_) {
        stopped_();
    }
}

void Listener::joinThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Listener::setDown(bool down, std::string& error) {
    std::lock_guard lock(mutex_);
    if (down == down_) {
        return true;
    }
    if (down) {
        down_ = true;
        server_.stop();
        return true;
    }
    // The old serving loop must have returned before the server listens
    // again, or its end would mark the new one as no longer running.
    joinThread();
    if (!server_.bind_to_port(address_, port_)) {
        error = "cannot listen on " + address_ + ":" + std::to_string(port_) + " again";
        return false;
    }
    // Cleared after the port is bound again, so a failed attempt leaves the listener down and the
    // call can be repeated.
    down_ = false;
    thread_ = std::thread(&Listener::serve, this);
    return true;
}

void Listener::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    server_.stop();
    joinThread();
}

}  // namespace standin
