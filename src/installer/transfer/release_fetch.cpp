/*
 * Gets two small texts through the caller's session, each held whole in memory under a byte limit.
 * The limit is applied to a declared length at the response head and again before every append,
 * since a response need not declare one. A handler stops its transfer by throwing, and the awaited
 * get rethrows that exception here. The manifest's failures go on to the caller, while the
 * timestamp's become text in the result, except for a cancellation.
 */
#include "transfer/release_fetch.h"

#include "net/http_client.h"
#include "shared/cancellation.h"
#include "shared/clock.h"
#include "shared/failures.h"
#include "shared/logger.h"

namespace vantle {
namespace {

// A manifest is a few hundred bytes; anything past this is not one, and is not held.
constexpr qsizetype kManifestMaxBytes = 4 * 1024 * 1024;
// Inclusive: a body of exactly 4096 bytes is taken, one more byte refuses it.
constexpr qsizetype kTimestampMaxBytes = 4096;

// A refusal raised in a transfer's handlers, carried out of it as text.
struct TimestampRefused {
    // Reaches the result's refused unchanged, whereas a Failure's text gets a prefix there.
    QString why;
};

}  // namespace

// The reference and pointer arguments are used after the coroutine suspends, so the caller keeps
// them alive until the task ends.
QCoro::Task<AppManifest> fetchManifest(const ReleaseTarget& target, HttpSession& session,
                                       const Cancellation& cancellation, QByteArray* bodyOut, QString channel) {
    const QString url = manifestUrl(target, epochMillis(systemClock().now()), channel);
    log(QStringLiteral("manifest GET ") + url);
    QByteArray body;
    {
        HttpGet request(url, session, {{"Cache-Control", "no-cache"}});
        const auto tooLarge = [&url] {
            return HttpFailure(QStringLiteral("manifest 가 너무 큼 (%1 바이트 초과)").arg(kManifestMaxBytes), url,
                               FailureCode::manifestTooLarge);
        };
        request.onHead([&url, &tooLarge](const HttpHead& head) {
            if (head.status != 200)
                throw HttpFailure(QStringLiteral("manifest 조회 실패 %1").arg(head.status), url,
                                  FailureCode::manifestStatus);
            if (head.contentLength && *head.contentLength > kManifestMaxBytes) throw tooLarge();
        });
        request.onChunk([&body, &tooLarge](const char* data, qsizetype size) {
            // With 4194000 bytes held, a chunk of 304 still fits and one of 305 throws before it
            // is copied.
            if (body.size() + size > kManifestMaxBytes) throw tooLarge();
            body.append(data, size);
        });
        co_await request.get(&cancellation);
    }
    AppManifest manifest = parseManifest(body);
    // Moved only after parsing has read it; when parsing throws, the caller's bodyOut stays
    // untouched.
    if (bodyOut) *bodyOut = std::move(body);
    co_return manifest;
}

QString timestampUrl(const ReleaseTarget& target, const QString& platformFile, std::int64_t millis) {
    return QStringLiteral("%1/%2/manifest.%3.timestamp?_t=%4")
        .arg(target.manifestBaseUrl, target.appId, platformFile)
        .arg(millis);
}

QCoro::Task<FetchedTimestamp> fetchTimestamp(const ReleaseTarget& target, QString platformFile, HttpSession& session,
                                             const Cancellation& cancellation) {
    const QString url = timestampUrl(target, platformFile, epochMillis(systemClock().now()));
    log(QStringLiteral("[timestamp] GET ") + url);
    FetchedTimestamp fetched;
    try {
        HttpGet request(url, session, {{"Cache-Control", "no-cache"}});
        QByteArray& body = fetched.body;
        request.onHead([](const HttpHead& head) {
            if (head.status != 200)
                throw TimestampRefused{QStringLiteral("타임스탬프를 받지 못함 (HTTP %1)").arg(head.status)};
            if (head.contentLength && *head.contentLength > kTimestampMaxBytes)
                throw TimestampRefused{QStringLiteral("타임스탬프가 너무 큼")};
        });
        request.onChunk([&body](const char* data, qsizetype size) {
            if (body.size() + size > kTimestampMaxBytes) throw TimestampRefused{QStringLiteral("타임스탬프가 너무 큼")};
            body.append(data, size);
        });
        co_await request.get(&cancellation);
    } catch (const TimestampRefused& refused) {
        fetched.refused = refused.why;
    } catch (const Failure& failure) {
        // A bare throw passes on the original object, so callers can still catch it as
        // CancelledFailure.
        if (failure.code() == FailureCode::cancelled) throw;
        fetched.refused = QStringLiteral("타임스탬프를 받지 못함: ") + failure.text();
    }
    // A transfer that broke off midway may have appended chunks; a refused result never carries
    // them.
    if (fetched.refused) fetched.body.clear();
    co_return fetched;
}

}  // namespace vantle
