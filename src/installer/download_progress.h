// How far bytes of a release have come, and when that is worth reporting.
#pragma once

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
};

using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

// When to report: every 1 MiB received, and at the chunk that completes a declared length.
// A resumed download counts on from the bytes it already had.
class ProgressSchedule {
public:
    explicit ProgressSchedule(std::optional<std::int64_t> total, std::int64_t startAt = 0)
        : total_(total), received_(startAt), lastReported_(startAt) {}
    // Counts a chunk; gives the report due after it, if any.
    std::optional<DownloadProgress> add(std::int64_t chunkSize);
    std::int64_t received() const { return received_; }

private:
    std::optional<std::int64_t> total_;
    std::int64_t received_ = 0;
    std::int64_t lastReported_ = 0;
};

}  // namespace vantle
