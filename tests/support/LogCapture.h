#pragma once

#include <string>
#include <vector>

#include "StreamCapture.h"

// Captures what the process writes to its standard error stream (where the
// logging call writes) while the object lives.
class LogCapture : public StreamCapture {
public:
    LogCapture() : StreamCapture(Stream::Error) {}

    // The captured lines with the logging call's date, process and thread
    // prefix removed.
    std::vector<std::string> messages();
    bool contains(const std::string& fragment);
};
