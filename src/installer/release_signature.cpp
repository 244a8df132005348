/*
 * Builds the text a release signature covers and checks an asset's signature against a list of
 * keys. verifyReleaseSignature decodes the signature, rebuilds the message from the release's
 * values and tries the keys in order; each refusal leaves through refuse as a StateFailure.
 */
#include "installer/release_signature.h"

#include "shared/failures.h"
#include "shared/signature.h"

namespace vantle {
namespace {

// Being noreturn, it lets verifyReleaseSignature read its optionals after a check and end without
// a return value.
[[noreturn]] void refuse(const QString& reason) {
    throw StateFailure(QStringLiteral("릴리스 서명 검증 실패: ") + reason, FailureCode::signatureRefused);
}

// Strict base64: the whole text must decode, nothing is skipped.
std::optional<QByteArray> decodeBase64(const QString& text) {
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without an error, to no bytes, so it is refused separately.
    if (!result || text.isEmpty()) return std::nullopt;
    return result.decoded;
}

}  // namespace

QByteArray releaseSigningMessage(const QString& id, const QString& platform, const QString& version,
                                 const QString& sha256) {
    // A line break would let one value add lines of its own: a version "1\nsha256=…" would read as
    // two fields.
    for (const QString& value : {id, platform, version, sha256})
        if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
            throw StateFailure(QStringLiteral("a signed release value holds a line break: \"%1\"").arg(value),
                               FailureCode::signedValueLineBreak);
    // The four-value arg fills all places in one pass, so a "%2" inside an id stays as it is.
    return QStringLiteral("vantle-release-signature-v1\nid=%1\nplatform=%2\nversion=%3\nsha256=%4\n")
        .arg(id, platform, version, sha256.toLower())
        .toUtf8();
}

int verifyReleaseSignature(const QString& id, const QString& platform, const QString& version,
                           const PlatformAsset& asset, const QStringList& publicKeys) {
    if (!asset.sha256) refuse(QStringLiteral("manifest 에 sha256 없음"));
    if (!asset.signature) refuse(QStringLiteral("manifest 에 signature 없음"));
    const std::optional<QByteArray> signature = decodeBase64(*asset.signature);
    if (!signature || signature->size() != kEd25519SignatureSize) refuse(QStringLiteral("signature 형식 오류"));
    const QByteArray message = releaseSigningMessage(id, platform, version, *asset.sha256);
    for (int i = 0; i < publicKeys.size(); ++i) {
        const std::optional<QByteArray> key = decodeBase64(publicKeys[i].trimmed());
        // A key that does not decode is passed over, and the later ones are still tried.
        if (key && verifyEd25519(*key, message, *signature)) return i;
    }
    refuse(QStringLiteral("어떤 신뢰 키로도 확인되지 않는 서명"));
}

}  // namespace vantle
