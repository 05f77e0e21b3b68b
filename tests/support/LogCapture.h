#pragma once

#include <string>
#include <vector>

// Captures what the process writes to its standard error stream (where the
// logging call writes) while the object lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far, and the same split into lines with the
    // logging call's date, process and thread prefix removed.
    std::string text();
    std::vector<std::string> messages();
    bool contains(const std::string& fragment);

private:
    int savedStderr_ = -1;
    std::string path_;
};
