#include "transfer/download_progress.h"

#include <algorithm>
#include <cmath>

namespace vantle {
namespace {

constexpr std::int64_t kReportEvery = 1'048'576;
constexpr double kSmoothingSeconds = 3.0;

}  // namespace

std::optional<DownloadProgress> ProgressSchedule::add(std::int64_t chunkSize, Clock::time_point at) {
    received_ += chunkSize;
    if (!lastReport_) lastReport_ = at;  // the first bytes start the clock
    const bool complete = total_ && received_ >= *total_;
    if (received_ - lastStep_ >= kReportEvery || complete) {
        lastStep_ = received_;
        lastReport_ = at;
        return DownloadProgress{received_, total_};
    }
    if (chunkSize <= 0 || at - *lastReport_ < kRedrawEvery) return std::nullopt;
    lastReport_ = at;
    DownloadProgress redraw{received_, total_};
    redraw.redrawOnly = true;
    return redraw;
}

void DownloadSpeed::add(Clock::time_point at, const DownloadProgress& progress) {
    if (progress.nextTry > 0) return;  // waiting to try again: nothing arrives
    if (!started_ || progress.received < lastReceived_ || progress.total != total_) {
        *this = DownloadSpeed();
        started_ = at;
        lastAt_ = at;
        firstReceived_ = lastReceived_ = progress.received;
        total_ = progress.total;
        return;
    }
    const double sinceStart = std::chrono::duration<double>(at - *started_).count();
    const double sinceLast = std::chrono::duration<double>(at - *lastAt_).count();
    if (sinceStart < 2.0) return;  // too little to tell yet
    if (!rate_) {
        rate_ = double(progress.received - firstReceived_) / sinceStart;
    } else if (sinceLast > 0.05) {
        // Moved by how long the measure took: a third of the way for a second of data,
        // however often reports come.
        const double recent = double(progress.received - lastReceived_) / sinceLast;
        *rate_ += (recent - *rate_) * std::min(1.0, sinceLast / kSmoothingSeconds);
    } else {
        return;  // reports too close together say nothing of the rate
    }
    lastAt_ = at;
    lastReceived_ = progress.received;
}

std::optional<std::int64_t> DownloadSpeed::secondsLeft() const {
    if (!rate_ || !total_ || *rate_ <= 0) return std::nullopt;
    const double left = double(std::max<std::int64_t>(*total_ - lastReceived_, 0)) / *rate_;
    return std::int64_t(std::ceil(left));
}

}  // namespace vantle
