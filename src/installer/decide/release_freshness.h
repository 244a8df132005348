// The freeze bound: a build with timestamp keys takes a manifest only while a fresh
// timestamp (release_timestamp.h), signed by one of those keys, names it.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>

#include "shared/failures.h"
#include "shared/release_target.h"

namespace vantle {

// The manifest cannot be shown to be current: StateFailure "릴리스 정보가 오래됨: <why>"
// (FailureCode::releaseInfoStale); why() is the reason alone.
class StaleRelease : public StateFailure {
public:
    explicit StaleRelease(const QString& why)
        : StateFailure(QStringLiteral("릴리스 정보가 오래됨: ") + why, FailureCode::releaseInfoStale), why_(why) {}
    const QString& why() const { return why_; }

private:
    QString why_;
};

// A clock this far behind still takes a timestamp that has just expired.
inline constexpr std::chrono::hours kTimestampClockTolerance{1};

// Nothing without target.timestampPublicKeys. Else requires of the manifest's timestamp
// (its bytes, else why they could not be fetched): a signature by one of those keys, the SHA-256 of manifestBody, the
// manifest file's platform (platformFile), an expiry not more than kTimestampClockTolerance past nor more than
// kTimestampLongestLife (and the tolerance) ahead, and a counter no lower than the highest this machine has taken for
// that manifest file (kept in the data folder, raised here). Throws StaleRelease for each (and for a timestamp that
// cannot be fetched or read).
void requireFreshRelease(const ReleaseTarget& target, const QString& platformFile, const QByteArray& manifestBody,
                         const QByteArray& timestamp, const std::optional<QString>& unfetched);

}  // namespace vantle
