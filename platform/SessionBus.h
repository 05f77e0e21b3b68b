#pragma once

#include <memory>

namespace platform {

// The session-bus signal through which other processes of the desktop learn
// that a join ended without an agent.
inline constexpr const char* kSessionStatusObjectPath = "/com/ruvotessro/Pellar";
inline constexpr const char* kSessionStatusInterface = "com.ruvotessro.Pellar";
inline constexpr const char* kSessionStatusSignal = "SendSessionStatusToTessroPellar";

// Emits the signal with one argument of type a{sv} holding "status" as an
// int32, and flushes it before returning. Without a session bus it logs one
// line and returns false.
bool postSessionStatus(int status);

// The signal as a service, so that what posts it can be tested without a bus.
class SessionBus {
public:
    virtual ~SessionBus() = default;
    virtual bool postSessionStatus(int status) = 0;
};

// The function above, on the desktop's session bus.
std::unique_ptr<SessionBus> makeDesktopSessionBus();

}  // namespace platform
