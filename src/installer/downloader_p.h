// Internals of the download, for its tests: when progress is reported.
#pragma once

#include <cstdint>
#include <optional>

#include "installer/downloader.h"

namespace vantle::detail {

// When to report: every 1 MiB received, and at the chunk that completes a declared length.
class ProgressSchedule {
public:
    explicit ProgressSchedule(std::optional<std::int64_t> total) : total_(total) {}
    // Counts a chunk; gives the report due after it, if any.
    std::optional<DownloadProgress> add(std::int64_t chunkSize);
    std::int64_t received() const { return received_; }

private:
    std::optional<std::int64_t> total_;
    std::int64_t received_ = 0;
    std::int64_t lastReported_ = 0;
};

}  // namespace vantle::detail
