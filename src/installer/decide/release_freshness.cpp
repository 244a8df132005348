/*
 * Decides whether a manifest may be taken as current, by checking the timestamp that vouches for
 * it. The checks run from the text itself (fetched, parsed, signed) to what it names (manifest
 * digest, platform file), then its expiry and its counter. The first that fails throws
 * StaleRelease, which checkFreshness turns into keeping the installed app. The counter lives in
 * AppState and links one run to the next.
 */
#include "decide/release_freshness.h"

#include <QFile>

#include "release/release_timestamp.h"
#include "shared/clock.h"
#include "shared/file_io.h"
#include "shared/logger.h"
#include "shared/runtime_paths.h"
#include "shared/sha256.h"
#include "state/app_state.h"

namespace vantle {
namespace {}  // namespace

void requireFreshRelease(const ReleaseTarget& target, const QString& platformFile, const QByteArray& manifestBody,
                         const QByteArray& timestamp, const std::optional<QString>& unfetched) {
    if (target.timestampPublicKeys.isEmpty()) return;
    if (unfetched) throw StaleRelease(*unfetched);
    const QByteArray& text = timestamp;
    ReleaseTimestamp stamp;
    try {
        stamp = parseTimestamp(text);
    } catch (const FormatFailure& failure) {
        throw StaleRelease(QStringLiteral("타임스탬프의 형식이 맞지 않음 (%1)").arg(failure.message()));
    }
    // The signature is checked before the fields are relied on, so the digest, platform, expiry
    // and counter compared below come from a signed text.
    if (!timestampSignedByOneOf(stamp, target.timestampPublicKeys))
        throw StaleRelease(QStringLiteral("타임스탬프의 서명이 맞지 않음"));
    if (stamp.manifestSha256 != sha256Hex(manifestBody))
        throw StaleRelease(QStringLiteral("타임스탬프가 받은 manifest 의 것이 아님"));
    if (stamp.platform != platformFile)
        throw StaleRelease(QStringLiteral("타임스탬프가 다른 플랫폼 (%1) 의 것임").arg(stamp.platform));
    const auto now = std::chrono::floor<std::chrono::seconds>(systemClock().now());
    // With the one-hour tolerance, an expiry of 12:00:00 still passes at 13:00:00 and is refused
    // from 13:00:01.
    if (stamp.expires + kTimestampClockTolerance < now)
        throw StaleRelease(QStringLiteral("타임스탬프가 만료됨 (%1)").arg(formatUtcTime(stamp.expires)));
    if (stamp.expires > now + kTimestampLongestLife + kTimestampClockTolerance)
        throw StaleRelease(QStringLiteral("타임스탬프의 만료가 너무 멂 (%1, 최대 %2일 뒤)")
                               .arg(formatUtcTime(stamp.expires))
                               .arg(kTimestampLongestLife.count()));
    const AppState state(target);
    const std::uint64_t seen = state.timestampCounter(platformFile);
    // An equal counter passes, so the same timestamp can be taken again on later runs.
    if (stamp.counter < seen)
        throw StaleRelease(
            QStringLiteral("타임스탬프의 카운터 %1 이 이 컴퓨터가 본 %2 보다 낮음").arg(stamp.counter).arg(seen));
    // Raised only after each check has passed, so a refused timestamp leaves the stored value
    // alone. With 7 seen, 6 is refused, 7 writes nothing and 8 becomes the new floor.
    if (stamp.counter > seen) state.raiseTimestampCounter(platformFile, stamp.counter);
    log(QStringLiteral("[timestamp] 릴리스 정보 확인 (만료 %1, 카운터 %2)")
            .arg(formatUtcTime(stamp.expires))
            .arg(stamp.counter));
}

}  // namespace vantle
