// Internals of the download, for its tests: when progress is reported, how a range
// answer is read.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

#include "installer/downloader.h"

namespace vantle::detail {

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

// A Content-Range value "bytes START-END/TOTAL" (TOTAL may be "*").
struct ContentRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::optional<std::int64_t> total;
    // Absent when the value is not of that form or its numbers do not fit together.
    static std::optional<ContentRange> parse(const QByteArray& value);
    // The length in a 416 answer's "bytes */LENGTH"; absent for anything else.
    static std::optional<std::int64_t> unsatisfiedLength(const QByteArray& value);
};

}  // namespace vantle::detail
