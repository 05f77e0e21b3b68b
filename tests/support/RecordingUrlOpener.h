#pragma once

#include <string>
#include <vector>

#include "UrlOpener.h"

// Stands in for the desktop's URL opener: records every address it is asked
// to open and answers as told.
class RecordingUrlOpener final : public platform::UrlOpener {
public:
    bool openUrl(const std::string& address) override {
        opened.push_back(address);
        return accepts;
    }

    std::vector<std::string> opened;
    bool accepts = true;
};
