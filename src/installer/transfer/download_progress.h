// How far bytes of a release have come, and when that is worth reporting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vantle {

struct DownloadProgress {
    // Bytes of the archive in the file, the resumed prefix included.
    std::int64_t received = 0;
    // The archive's whole length, when the server declared it.
    std::optional<std::int64_t> total;
    // While waiting to try again: the try that comes next (2 or more) and how many there are.
    int nextTry = 0;
    int tries = 0;
    // A redraw between two steps of the schedule (see ProgressSchedule): for the screen,
    // not the log.
    bool redrawOnly = false;
};

using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

// When to report: every 1 MiB received, and at the chunk that completes a declared length
// (the steps the log keeps); between them, a redraw for the screen once kRedrawEvery has
// passed since the last report, so a slow line still moves the bar. A resumed download
// counts on from the bytes it already had.
inline constexpr std::chrono::milliseconds kRedrawEvery{200};

class ProgressSchedule {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressSchedule(std::optional<std::int64_t> total, std::int64_t startAt = 0)
        : total_(total), received_(startAt), lastStep_(startAt) {}
    // Counts a chunk that arrived at `at`; gives the report due after it, if any.
    std::optional<DownloadProgress> add(std::int64_t chunkSize, Clock::time_point at = Clock::now());
    std::int64_t received() const { return received_; }

private:
    std::optional<std::int64_t> total_;
    std::int64_t received_ = 0;
    std::int64_t lastStep_ = 0;
    std::optional<Clock::time_point> lastReport_;
};

// The rate bytes arrive at, for the person watching: none until two seconds of data
// give one, then smoothed (a second's measure moves it a third of the way, a shorter one
// less) so the figures do not jump from report to report. Starts over when the count
// goes back (a new try, or the next part of a download) or the total changes.
class DownloadSpeed {
public:
    using Clock = std::chrono::steady_clock;
    void add(Clock::time_point at, const DownloadProgress& progress);
    // Bytes per second, once known.
    std::optional<double> bytesPerSecond() const { return rate_; }
    // Seconds until the declared total at that rate, rounded up; absent without either.
    std::optional<std::int64_t> secondsLeft() const;

private:
    std::optional<Clock::time_point> started_;
    std::optional<Clock::time_point> lastAt_;
    std::int64_t firstReceived_ = 0;
    std::int64_t lastReceived_ = 0;
    std::optional<std::int64_t> total_;
    std::optional<double> rate_;
};

}  // namespace vantle
