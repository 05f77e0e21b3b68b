#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HttpClient.h"

// Where a download has got to, as its display is told.
struct DownloadProgressUpdate {
    std::uint64_t received = 0;
    // 0 while the total is unknown.
    std::uint64_t expected = 0;
    // Absent until there is a measurement.
    std::optional<double> bytesPerSecond;
};

// What a display of downloads implements. Every call arrives on the main
// context, in the order the download made them; "ended" comes exactly once
// after each "started", however the download finished. `download` tells
// concurrent downloads apart.
class DownloadProgressObserver {
public:
    virtual ~DownloadProgressObserver() = default;
    virtual void downloadStarted(std::uint64_t download) = 0;
    virtual void downloadProgressed(std::uint64_t download,
                                    const DownloadProgressUpdate& update) = 0;
    virtual void downloadEnded(std::uint64_t download, bool succeeded) = 0;
};

// The transfer rate over the last few seconds: the bytes that arrived in the
// window divided by its length, so a burst is spread out and a stall brings
// the rate down to zero as the window moves past the last bytes.
class TransferRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferRate(Clock::duration window = std::chrono::seconds(3),
                          Clock::duration minimumSpan = std::chrono::milliseconds(500));

    // A count that went down is a new transfer: the measurement starts over.
    void add(Clock::time_point time, std::uint64_t received);
    // Absent until the samples span at least the minimum.
    std::optional<double> bytesPerSecond() const;

private:
    struct Sample {
        Clock::time_point time;
        std::uint64_t received;
    };

    Clock::duration window_;
    Clock::duration minimumSpan_;
    // The oldest sample is the last one at or before the window's start.
    std::deque<Sample> samples_;
};

// "12.4 MB of 58.0 MB — 3.1 MB/s"; without a known total "12.4 MB — 3.1 MB/s";
// without a measurement the amount alone.
std::string downloadProgressText(const DownloadProgressUpdate& update);

// One download's reports to the registered observer. Made when the download
// starts; ending it, or dropping the last reference to it, tells the
// observer that the download ended.
class DownloadProgress {
public:
    // The observer is held weakly: a display that has gone away is simply
    // not told. Any thread.
    static void setObserver(std::weak_ptr<DownloadProgressObserver> observer);

    // Tells the observer registered now that a download starts; it hears
    // the rest of this download even if another registers meanwhile.
    static std::shared_ptr<DownloadProgress> start();
    ~DownloadProgress();
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    // From the transfer's thread; ignored once the download has ended.
    void progressed(const platform::TransferProgress& progress);
    // Only the first call counts.
    void end(bool succeeded);

private:
    DownloadProgress(std::weak_ptr<DownloadProgressObserver> observer, std::uint64_t id);

    const std::weak_ptr<DownloadProgressObserver> observer_;
    const std::uint64_t id_;
    std::mutex mutex_;
    TransferRate rate_;
    bool ended_ = false;
};
