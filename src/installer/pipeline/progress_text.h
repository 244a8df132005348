// How a run's progress reads: the status line the screen shows, the fraction its bar
// fills, and the log entry. The one place that words progress.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "pipeline/install_progress.h"
#include "shared/text.h"
#include "transfer/download_progress.h"

namespace vantle {

// "InstallStage." + the value's name.
QString toString(InstallStage stage);

// The status line, e.g. "버전 정보 조회 중...", "다운로드 중... 1.0MB/3.3MB", "설치 완료 (v2.0.0)".
QString progressMessage(const InstallProgress& progress);
// received / total of a download whose total is known and not 0; not clamped.
std::optional<double> progressFraction(const InstallProgress& progress);
// "[install] <stage> <message> <fraction or nothing>".
QString progressLogEntry(const InstallProgress& progress);
// What the screen adds to a download's status line once the speed is known:
// " · 8.1MB/s · 3초 남음" (minutes as "2분 10초", the time left only with a total, its
// blanks no-break spaces so it never breaks across lines); empty before. The log keeps
// progressMessage alone.
QString speedSuffix(const DownloadSpeed& speed);
// "3초", "2분 10초", "1분 0초".
QString formatTimeLeft(std::int64_t seconds);

// Shortest decimal that reads back as the same double, with a digit after the point.
QString formatFraction(double value);

}  // namespace vantle
