#include "installer/download_progress.h"

namespace vantle {
namespace {

constexpr std::int64_t kReportEvery = 1'048'576;

}  // namespace

std::optional<DownloadProgress> ProgressSchedule::add(std::int64_t chunkSize) {
    received_ += chunkSize;
    const bool complete = total_ && received_ >= *total_;
    // With 700,000-byte chunks from zero, the first gives nothing and the second reports
    // 1,400,000; the next report is then due from 2,448,576, not from a fixed multiple.
    if (received_ - lastReported_ < kReportEvery && !complete) return std::nullopt;
    lastReported_ = received_;
    return DownloadProgress{received_, total_};
}

}  // namespace vantle
