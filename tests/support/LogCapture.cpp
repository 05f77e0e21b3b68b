/*
 * messages() strips the log prefix from a copy of the lines, leaving a line without "] " whole,
 * while contains() searches the raw text, prefixes included.
 */
#include "LogCapture.h"

std::vector<std::string> LogCapture::messages() {
    std::vector<std::string> result = lines();
    for (std::string& line : result) {
        // "2026-12-18 11:04:52.123 name[pid:tid] message": the message
        // starts after the first "] ".
        const auto end = line.find("] ");
        if (end != std::string::npos) {
            line.erase(0, end + 2);
        }
    }
    return result;
}

bool LogCapture::contains(const std::string& fragment) {
    return text().find(fragment) != std::string::npos;
}
