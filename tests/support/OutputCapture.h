#pragma once

#include "StreamCapture.h"

// Captures what the process writes to its standard output (where the plain
// lines of the window, the bridge and the monitor go) while the object lives.
class OutputCapture : public StreamCapture {
public:
    OutputCapture() : StreamCapture(Stream::Output) {}
};
