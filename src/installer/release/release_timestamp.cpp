/*
 * Turns a release timestamp into its signed text and back, and checks its signature.
 * timestampSigningMessage builds the five signed lines, and both timestampText and
 * timestampSignedByOneOf start from it, so what is written and what is verified cannot drift
 * apart. parseTimestamp checks each line in its fixed order, then writes the result out again and
 * compares it with the input. Parsing does not check the signature, and nothing here compares
 * expires with the clock or counter with an earlier one.
 */
#include "release/release_timestamp.h"

#include <QRegularExpression>

#include "shared/failures.h"
#include "shared/signature.h"

namespace vantle {
namespace {

// Part of the signed bytes: changing it invalidates every signature made so far, and
// parseTimestamp would refuse the texts already written.
constexpr char kFirstLine[] = "vantle-release-timestamp-v1";

}  // namespace

QString formatUtcTime(std::chrono::sys_seconds time) {
    // floor rounds towards the past, so the clock part is never negative: one second before 1970
    // gives 1969-12-31 and 23:59:59, where a plain cast would give 1970-01-01 and -1 second.
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    return QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                             unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                             int(clock.seconds().count()));
}

std::optional<std::chrono::sys_seconds> parseUtcTime(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})Z$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const auto number = [&match](int k) { return match.captured(k).toInt(); };
    const std::chrono::year_month_day date{std::chrono::year(number(1)), std::chrono::month(unsigned(number(2))),
                                           std::chrono::day(unsigned(number(3)))};
    // The pattern checks only digits, so ranges are checked here: date.ok() refuses 2026-02-30,
    // and a leap second written as :60 is refused too.
    if (!date.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(number(4)) + std::chrono::minutes(number(5)) +
           std::chrono::seconds(number(6));
}

QByteArray timestampSigningMessage(const ReleaseTimestamp& stamp) {
    QByteArray text = QByteArray(kFirstLine) + '\n';
    text += "manifest=" + stamp.manifestSha256.toLatin1() + '\n';
    text += "platform=" + stamp.platform.toUtf8() + '\n';
    text += "expires=" + formatUtcTime(stamp.expires).toLatin1() + '\n';
    text += "counter=" + QByteArray::number(qulonglong(stamp.counter)) + '\n';
    return text;
}

QByteArray timestampText(const ReleaseTimestamp& stamp) {
    return timestampSigningMessage(stamp) + "signature=" + stamp.signature.toBase64() + '\n';
}

ReleaseTimestamp parseTimestamp(const QByteArray& text) {
    const auto bad = [](const QString& what) { return FormatFailure(QStringLiteral("timestamp: ") + what); };
    if (!text.endsWith('\n')) throw bad(QStringLiteral("the last line does not end"));
    // The final newline is dropped first; otherwise split would give a seventh, empty piece and
    // the count below would fail.
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    static const char* const kKeys[] = {"manifest", "platform", "expires", "counter", "signature"};
    if (lines.size() != 6 || lines[0] != kFirstLine)
        throw bad(QStringLiteral("not a vantle-release-timestamp-v1 text"));
    QByteArray values[5];
    for (int k = 0; k < 5; ++k) {
        const QByteArray prefix = QByteArray(kKeys[k]) + '=';
        if (!lines[k + 1].startsWith(prefix))
            throw bad(QStringLiteral("line %1 is not %2=…").arg(k + 2).arg(QLatin1String(kKeys[k])));
        values[k] = lines[k + 1].mid(prefix.size());
    }
    ReleaseTimestamp stamp;
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
    stamp.manifestSha256 = QString::fromLatin1(values[0]);
    if (!digest.match(stamp.manifestSha256).hasMatch()) throw bad(QStringLiteral("manifest is not a SHA-256"));
    stamp.platform = QString::fromUtf8(values[1]);
    if (stamp.platform.isEmpty()) throw bad(QStringLiteral("platform is empty"));
    const std::optional<std::chrono::sys_seconds> expires = parseUtcTime(QString::fromLatin1(values[2]));
    if (!expires) throw bad(QStringLiteral("expires is not a UTC time (yyyy-MM-ddTHH:mm:ssZ)"));
    stamp.expires = *expires;
    // At most 19 digits, so the largest value, 9999999999999999999, still fits 64 unsigned bits
    // (up to 18446744073709551615) and toULongLong cannot overflow. Leading zeros are refused.
    static const QRegularExpression decimal(QStringLiteral("^(0|[1-9][0-9]{0,18})$"));
    if (!decimal.match(QString::fromLatin1(values[3])).hasMatch()) throw bad(QStringLiteral("counter is not a number"));
    stamp.counter = values[3].toULongLong();
    const auto signature = QByteArray::fromBase64Encoding(values[4], QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || signature.decoded.size() != kEd25519SignatureSize)
        throw bad(QStringLiteral("signature is not a base64 Ed25519 signature"));
    stamp.signature = *signature;
    // One text per statement: a line that decodes but reads back otherwise (bytes that
    // are not UTF-8, base64 with stray bits) is refused.
    if (timestampText(stamp) != text) throw bad(QStringLiteral("not in its written form"));
    return stamp;
}

// One matching key is enough, and an empty list gives false. The message is rebuilt from the
// fields, so a change to any signed field after parsing makes the check fail.
bool timestampSignedByOneOf(const ReleaseTimestamp& stamp, const QStringList& publicKeys) {
    const QByteArray message = timestampSigningMessage(stamp);
    for (const QString& key : publicKeys)
        if (verifyEd25519(QByteArray::fromBase64(key.toLatin1()), message, stamp.signature)) return true;
    return false;
}

}  // namespace vantle
