#pragma once

// A port on 127.0.0.1 that nothing listens on at the moment of asking (the
// system's pick for a socket bound to port 0); 0 when it could not tell.
int freeLoopbackPort();
