/*
 * Turns install progress values into text: the Korean line for the user, a log entry, a completion
 * fraction, and the speed and time-left suffix for a download. The functions hold no state and
 * depend only on their arguments, so they can be called in any order. A log entry is built from
 * the others: stage name, user message, then the fraction when one can be computed. Byte counts go
 * through fmtBytes in both the message and the suffix, so the two read alike.
 */
#include "pipeline/progress_text.h"

#include <QLocale>

namespace vantle {

QString toString(InstallStage stage) {
    switch (stage) {
        case InstallStage::fetchingManifest:
            return QStringLiteral("InstallStage.fetchingManifest");
        case InstallStage::waitingForOtherInstall:
            return QStringLiteral("InstallStage.waitingForOtherInstall");
        case InstallStage::downloading:
            return QStringLiteral("InstallStage.downloading");
        case InstallStage::extracting:
            return QStringLiteral("InstallStage.extracting");
        case InstallStage::syncingUpdater:
            return QStringLiteral("InstallStage.syncingUpdater");
        case InstallStage::waitingForAppToQuit:
            return QStringLiteral("InstallStage.waitingForAppToQuit");
        case InstallStage::installing:
            return QStringLiteral("InstallStage.installing");
        case InstallStage::done:
            return QStringLiteral("InstallStage.done");
    }
    // Reached only by a value outside the listed stages. With no default case, compilers can warn
    // when a new enumerator is left out.
    return QStringLiteral("InstallStage.unknown");
}

QString progressMessage(const InstallProgress& progress) {
    switch (progress.stage) {
        case InstallStage::fetchingManifest:
            return QStringLiteral("버전 정보 조회 중...");
        case InstallStage::waitingForOtherInstall:
            return QStringLiteral("다른 설치가 끝나기를 기다리는 중...");
        case InstallStage::downloading:
            if (!progress.download) return progress.appName + QStringLiteral(" 다운로드 중...");
            // Tested before the byte counts, so a pending retry hides them: nextTry 2 with tries 5
            // ends in "(2/5)".
            if (progress.download->nextTry > 0)
                return QStringLiteral("연결이 끊겨 다시 시도하는 중... (%1/%2)")
                    .arg(progress.download->nextTry)
                    .arg(progress.download->tries);
            // An unknown total shows as "?", while a total of 0 is known and is formatted like any
            // other.
            return QStringLiteral("다운로드 중... ") + fmtBytes(progress.download->received) + QLatin1Char('/') +
                   (progress.download->total ? fmtBytes(*progress.download->total) : QStringLiteral("?"));
        case InstallStage::extracting:
            return QStringLiteral("압축 해제 중...");
        case InstallStage::syncingUpdater:
            return QStringLiteral("Updater 모듈 동기화 중...");
        case InstallStage::waitingForAppToQuit:
            return progress.appName + QStringLiteral(" 을 종료하면 설치를 계속함");
        case InstallStage::installing:
            return QStringLiteral("설치 중...");
        case InstallStage::done:
            switch (progress.road) {
                case InstallRoad::alreadyCurrent:
                    return QStringLiteral("최신 버전이 이미 설치됨 (v%1)").arg(progress.version);
                case InstallRoad::repaired:
                    return QStringLiteral("손상된 파일 복구 완료 (v%1)").arg(progress.version);
                case InstallRoad::stale:
                    return QStringLiteral("릴리스 정보가 오래되어 설치된 버전을 실행함 (v%1)").arg(progress.version);
                case InstallRoad::fresh:
                case InstallRoad::delta:
                    // Leaves only the inner switch, so both roads reach the general completion
                    // message below.
                    break;
            }
            return QStringLiteral("설치 완료 (v%1)").arg(progress.version);
    }
    return {};
}

std::optional<double> progressFraction(const InstallProgress& progress) {
    if (progress.stage != InstallStage::downloading || !progress.download) return std::nullopt;
    const std::optional<std::int64_t> total = progress.download->total;
    // Without the zero test an empty download would divide 0 by 0 and yield NaN. 50 of 200 bytes
    // gives 0.25.
    if (!total || *total == 0) return std::nullopt;
    return double(progress.download->received) / double(*total);
}

QString progressLogEntry(const InstallProgress& progress) {
    const std::optional<double> fraction = progressFraction(progress);
    // With no fraction the entry still ends in the separating space.
    return QStringLiteral("[install] ") + toString(progress.stage) + QLatin1Char(' ') + progressMessage(progress) +
           QLatin1Char(' ') + (fraction ? formatFraction(*fraction) : QString());
}

// Minutes are the largest unit: 59 gives "59초", 72 gives "1분 12초" and 3600 gives "60분 0초".
QString formatTimeLeft(std::int64_t seconds) {
    if (seconds < 60) return QStringLiteral("%1초").arg(seconds);
    return QStringLiteral("%1분 %2초").arg(seconds / 60).arg(seconds % 60);
}

// Empty until a rate is known, so the result can be appended unconditionally. A rate without an
// estimate of the time left gives the speed part alone.
QString speedSuffix(const DownloadSpeed& speed) {
    const std::optional<double> rate = speed.bytesPerSecond();
    if (!rate) return {};
    QString suffix = QStringLiteral(" · ") + fmtBytes(std::int64_t(*rate)) + QStringLiteral("/s");
    // A line breaks only between the parts: "1분 12초 남음" stays whole.
    if (const std::optional<std::int64_t> left = speed.secondsLeft()) {
        QString time = formatTimeLeft(*left) + QStringLiteral(" 남음");
        // replace edits only the time text, so the ordinary spaces around the dot remain as break
        // points.
        suffix += QStringLiteral(" · ") + time.replace(QLatin1Char(' '), QChar::Nbsp);
    }
    return suffix;
}

QString formatFraction(double value) {
    // Qt's shortest round-trip form; std::to_chars for double needs macOS 13.3.
    QString out = QString::number(value, 'f', QLocale::FloatingPointShortest);
    // Shortest form drops the point from whole values, so 1 comes out as "1" and becomes "1.0",
    // while 0.25 is left as it is.
    if (!out.contains(QLatin1Char('.'))) out += QStringLiteral(".0");
    return out;
}

}  // namespace vantle
