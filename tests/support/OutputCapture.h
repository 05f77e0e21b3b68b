#pragma once

#include <string>
#include <vector>

// Captures what the process writes to its standard output (where the plain
// lines of the window, the bridge and the monitor go) while the object lives.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far, and the same split into lines.
    std::string text();
    std::vector<std::string> lines();

private:
    int savedStdout_ = -1;
    std::string path_;
};
