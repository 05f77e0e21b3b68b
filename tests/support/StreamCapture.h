#pragma once

#include <string>
#include <vector>

// Captures what the process writes to one of its standard streams while the
// object lives: the stream's descriptor points at a file of its own until the
// object goes, so output from every thread and from C and C++ stdio alike is
// caught.
class StreamCapture {
public:
    enum class Stream { Output, Error };

    explicit StreamCapture(Stream stream);
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Everything written so far, and the same split into lines.
    std::string text();
    std::vector<std::string> lines();

private:
    Stream stream_;
    int saved_ = -1;
    std::string path_;
};
