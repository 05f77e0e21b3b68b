#pragma once

#include <string>
#include <vector>

// The two launch arguments every agent start carries, written out here
// rather than taken from the code under test.
inline const std::vector<std::string> kAgentLaunchArguments{
    "-timestamps",
    R"({"M3":"Agent downloaded time : 00:00:00 | Server : CDN","M2":"Session Validated : 00:00:00","M1":"Join Launched time : 00:00:00","M4":"Agent launched time : 00:00:00"})"};
