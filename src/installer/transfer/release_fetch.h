// The small texts a run fetches beside the archive: the manifest and its timestamp. Each
// is bounded in size and read whole; what they say is for others to check.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <optional>

#include "release/manifest.h"
#include "shared/release_target.h"

namespace vantle {

class Cancellation;
class HttpSession;

// GET manifestUrl(target, now) with "Cache-Control: no-cache", through the run's session.
// Throws HttpFailure "manifest 조회 실패 <status>" for any status but 200, HttpFailure
// "manifest 가 너무 큼 (4194304 바이트 초과)" for a body past 4 MiB, FormatFailure
// for bytes that are not UTF-8 or text that is not JSON, TypeFailure for a document of
// the wrong shape, NetworkFailure for transport failures, and CancelledFailure.
// body, when given, receives the bytes as served (what a release timestamp names).
QCoro::Task<AppManifest> fetchManifest(const ReleaseTarget& target, HttpSession& session,
                                       const Cancellation& cancellation, QByteArray* body = nullptr,
                                       QString channel = {});

// "<base>/<id>/manifest.<platformFile>.timestamp?_t=<millis>", beside the manifest
// (platformFile: see platformFileName in manifest.h).
QString timestampUrl(const ReleaseTarget& target, const QString& platformFile, std::int64_t millis);

// A timestamp's bytes, or why they could not be had: "타임스탬프를 받지 못함 (HTTP <status>)",
// "타임스탬프가 너무 큼" (past 4 KiB) or "타임스탬프를 받지 못함: <the failure>".
struct FetchedTimestamp {
    QByteArray body;
    std::optional<QString> refused;
};

// GET timestampUrl(target, platformFile, now) with "Cache-Control: no-cache". Only a
// cancellation throws (CancelledFailure); every other failure is given as refused.
QCoro::Task<FetchedTimestamp> fetchTimestamp(const ReleaseTarget& target, QString platformFile, HttpSession& session,
                                             const Cancellation& cancellation);

}  // namespace vantle
