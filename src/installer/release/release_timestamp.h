// A release timestamp: a short-lived statement, signed by a separate online key, that one
// manifest is the bucket's current one until a time. A bucket writer can keep serving an
// old signed manifest after a newer one is out; with a timestamp job that runs daily and
// a short expiry, such a freeze lasts at most until the expiry.
//
// Text, UTF-8, each line ending in "\n":
//
//   vantle-release-timestamp-v1
//   manifest=<SHA-256 of the manifest's bytes as served, 64 lower-case hex digits>
//   platform=<what the manifest's file is named for: "macos" for manifest.macos.json>
//   expires=<UTC time, yyyy-MM-ddTHH:mm:ssZ>
//   counter=<decimal, larger with each timestamp written for that manifest file>
//   signature=<base64 of the Ed25519 signature of the five lines above>
//
// It lies beside its manifest as "manifest.<platform>.timestamp". The signed lines start
// with their own first line, so no release signature can stand for one.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vantle {

// The longest a timestamp may be good for. The job is meant to run daily with a week's
// expiry; a month leaves it weeks of outage before installers refuse, while a frozen or
// replayed manifest is still refused within a month of its last timestamp (a stolen
// timestamp key's far-future expiry included).
inline constexpr std::chrono::days kTimestampLongestLife{31};

struct ReleaseTimestamp {
    QString manifestSha256;
    QString platform;
    std::chrono::sys_seconds expires;
    std::uint64_t counter = 0;
    QByteArray signature;  // raw, 64 bytes
};

// The five signed lines.
QByteArray timestampSigningMessage(const ReleaseTimestamp& stamp);
// The whole text, signature line included.
QByteArray timestampText(const ReleaseTimestamp& stamp);
// Throws FormatFailure naming what is wrong for anything but the text above.
ReleaseTimestamp parseTimestamp(const QByteArray& text);

// "2026-12-25T08:00:00Z"; parseUtcTime takes only that form (nullopt otherwise).
QString formatUtcTime(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parseUtcTime(const QString& text);

// Whether one of publicKeys (base64, as built in) signed the stamp.
bool timestampSignedByOneOf(const ReleaseTimestamp& stamp, const QStringList& publicKeys);

}  // namespace vantle
