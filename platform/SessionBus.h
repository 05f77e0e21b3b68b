#pragma once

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

}  // namespace platform
