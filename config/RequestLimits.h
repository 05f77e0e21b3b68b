#pragma once

#include <chrono>
#include <cstdint>

#include "HttpClient.h"

namespace platform {
class Preferences;
}

// How long and how large the application's own requests may be, so that no
// server can hold one open, or fill memory or the disk, by answering slowly
// or without end. These are the defaults; tests shorten them.
struct RequestLimits {
    // The whole exchange of a service request (the custom domain, the update
    // and agent checks) and of a probe, however slowly its bytes arrive.
    std::chrono::milliseconds serviceTimeLimit{60'000};
    std::chrono::milliseconds probeTimeLimit{10'000};
    // A download keeps its idle time-out and may not fall below the floor
    // once its body flows.
    std::chrono::seconds downloadTimeout{240};
    platform::HttpRequest::SpeedFloor downloadSpeedFloor{1024, std::chrono::seconds(60)};
    // No real image comes near it. The preference kMaximumDownloadBytesKey,
    // a positive integer, takes its place.
    std::uint64_t maximumDownloadBytes = std::uint64_t{2} << 30;

    static constexpr const char* kMaximumDownloadBytesKey = "MaximumDownloadBytes";

    // The limits in force: the installed ones, with the download size from
    // `preferences` when they hold one.
    static RequestLimits current(const platform::Preferences& preferences);
    // For tests; the defaults again with `RequestLimits{}`.
    static void install(const RequestLimits& limits);

    // The request settings for a service request and for a download.
    void applyToServiceRequest(platform::HttpRequest& request) const;
    void applyToDownload(platform::HttpRequest& request) const;
};
