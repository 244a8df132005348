/*
 * Builds the texts that release signatures cover and checks signatures over them against a list of
 * public keys. A manifest's asset is first reduced to a SignedRelease, from which the second text
 * is made; the later texts extend that one, and the rebuilt text must match the signed one byte
 * for byte. verifyReleaseSignature throws with a reason when the release is refused, while the
 * checks for the index, bounds, choices and patches answer with a bool once a needed value or
 * signature is absent or no key verifies.
 */
#include "release/release_signature.h"

#include "shared/failures.h"
#include "shared/signature.h"

namespace vantle {
namespace {

// Never returns, so verifyReleaseSignature may use a value right after its check and may end in a
// refusal without a return statement.
[[noreturn]] void refuse(const QString& reason) {
    throw StateFailure(QStringLiteral("릴리스 서명 검증 실패: ") + reason, FailureCode::signatureRefused);
}

// Strict base64: the whole text must decode, nothing is skipped.
std::optional<QByteArray> decodeBase64(const QString& text) {
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without an error, so it is turned away on its own rather than passed on
    // as zero bytes.
    if (!result || text.isEmpty()) return std::nullopt;
    return result.decoded;
}

// The signed texts hold one value per line. A value with a line break could pass for further
// lines, and two different releases could then give the same text.
void requireSingleLines(std::initializer_list<QString> values) {
    for (const QString& value : values)
        if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
            throw StateFailure(QStringLiteral("a signed release value holds a line break: \"%1\"").arg(value),
                               FailureCode::signedValueLineBreak);
}

}  // namespace

std::optional<SignedRelease> signedReleaseOf(const AppManifest& manifest, const QString& platform,
                                             const PlatformAsset& asset) {
    // Callers must test the result before using it; verifyReleaseSignature instead checks both
    // members itself beforehand, to name the one that is absent.
    if (!asset.sha256 || !asset.size) return std::nullopt;
    return SignedRelease{manifest.id, manifest.name,       platform, manifest.latestVersion, *asset.sha256,
                         *asset.size, asset.allowDowngrade};
}

QByteArray releaseSigningMessage(const SignedRelease& release) {
    requireSingleLines({release.id, release.name, release.platform, release.version, release.sha256});
    // One arg call fills all the places in a single pass, so a name that itself holds "%4" stays
    // as it is. The digest is lower-cased because the manifest may write it in any letter case,
    // while the signed bytes must be the same.
    return QStringLiteral(
               "vantle-release-signature-v2\nid=%1\nname=%2\nplatform=%3\nversion=%4\nsha256=%5\nsize=%6\n"
               "downgrade=%7\n")
        .arg(release.id, release.name, release.platform, release.version, release.sha256.toLower(),
             QString::number(release.size),
             release.allowDowngrade ? QStringLiteral("allowed") : QStringLiteral("refused"))
        .toUtf8();
}

QByteArray releaseSigningMessageV3(const SignedRelease& release, const std::optional<QString>& indexSha256) {
    if (indexSha256) requireSingleLines({*indexSha256});
    QByteArray text = releaseSigningMessage(release);
    // Only the first line's name is swapped; sizeof counts the closing null, hence the - 1. The
    // count must match the name releaseSigningMessage writes, or the text is cut in the wrong
    // place. The distinct name keeps a signature of one version from verifying as that of another.
    text.replace(0, int(sizeof("vantle-release-signature-v2") - 1), "vantle-release-signature-v3");
    return text + "index=" + (indexSha256 ? indexSha256->toLower().toUtf8() : QByteArray("none")) + '\n';
}

QByteArray releaseSigningMessageV4(const SignedRelease& release, const PlatformAsset& asset) {
    if (asset.downgradeUpTo) requireSingleLines({*asset.downgradeUpTo});
    // The third text already ends in a newline, so the new lines are simply appended. Any change
    // to the second or third text changes this one too, and the sixth after it, and signatures
    // already published over them stop verifying.
    QByteArray text = releaseSigningMessageV3(release, asset.indexSha256);
    text.replace(0, int(sizeof("vantle-release-signature-v3") - 1), "vantle-release-signature-v4");
    return text + "indexSize=" + (asset.indexSize ? QByteArray::number(*asset.indexSize) : QByteArray("none")) +
           "\ndowngradeUpTo=" + (asset.downgradeUpTo ? asset.downgradeUpTo->toUtf8() : QByteArray("none")) + '\n';
}

QByteArray releaseSigningMessageV6(const SignedRelease& release, const PlatformAsset& asset) {
    for (const std::optional<QString>& value : {asset.patchListSha256, asset.patchesUrl})
        if (value) requireSingleLines({*value});
    QByteArray text = releaseSigningMessageV4(release, asset);
    text.replace(0, int(sizeof("vantle-release-signature-v4") - 1), "vantle-release-signature-v6");
    // Digests are lower-cased but the URL below keeps its letters, since case can matter in a
    // URL's path.
    text += "patchList=" + (asset.patchListSha256 ? asset.patchListSha256->toLower().toUtf8() : QByteArray("none"));
    text += "\npatchListSize=" + (asset.patchListSize ? QByteArray::number(*asset.patchListSize) : QByteArray("none"));
    text += "\npatches=" + (asset.patchesUrl ? asset.patchesUrl->toUtf8() : QByteArray("none")) + '\n';
    return text;
}

QByteArray releaseSigningMessageV5(const SignedRelease& release, const PlatformAsset& asset) {
    const auto orNone = [](const std::optional<QString>& value) {
        if (value) requireSingleLines({*value});
        return value ? value->toUtf8() : QByteArray("none");
    };
    const auto lengthOrNone = [](const std::optional<std::int64_t>& value) {
        return value ? QByteArray::number(*value) : QByteArray("none");
    };
    // Built on the second text, not the fourth: a doubt about the index costs only the
    // delta, as before, not the release.
    QByteArray text = releaseSigningMessage(release);
    text.replace(0, int(sizeof("vantle-release-signature-v2") - 1), "vantle-release-signature-v5");
    text += "minimumSystemVersion=" + orNone(asset.minimumSystemVersion) + '\n';
    text += "rolloutPercent=" + (asset.rolloutPercent ? QByteArray::number(*asset.rolloutPercent) : "none") + '\n';
    text += "channel=" + (asset.channel ? orNone(asset.channel) : QByteArray("default")) + '\n';
    text += "previous=";
    if (const auto& previous = asset.previous) {
        const PlatformAsset& old = previous->asset;
        // The previous release's values share one line and are told apart by single spaces, so a
        // space inside one would shift those after it. Such a value is refused before the line is
        // put together.
        for (const std::optional<QString>& shown :
             {std::optional(previous->version), old.sha256, old.indexSha256, old.minimumSystemVersion})
            if (shown && shown->contains(QLatin1Char(' '))) refuse(QStringLiteral("공백이 든 값"));
        // The order and the count of six are fixed, with "none" holding the place of an absent
        // value: version 1.4.0 of 5000 bytes without an index, needing 14.0, gives "1.4.0 <sha256>
        // 5000 none none 14.0".
        text += orNone(previous->version) + ' ' + (old.sha256 ? old.sha256->toLower().toUtf8() : "none") + ' ' +
                lengthOrNone(old.size) + ' ' + (old.indexSha256 ? old.indexSha256->toLower().toUtf8() : "none") + ' ' +
                lengthOrNone(old.indexSize) + ' ' + orNone(old.minimumSystemVersion);
    } else {
        text += "none";
    }
    return text + '\n';
}

bool releaseChoicesSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                          const QStringList& publicKeys) {
    const std::optional<SignedRelease> release = signedReleaseOf(manifest, platform, asset);
    if (!release || !asset.signatureV5) return false;
    // Building the text can throw for a line break or for a space in a previous release's value;
    // both count as not signed, so the caller gets false.
    try {
        return keySigning(releaseSigningMessageV5(*release, asset), *asset.signatureV5, publicKeys).has_value();
    } catch (const StateFailure&) {
        return false;  // a value no signed text can hold
    }
}

QByteArray releaseSigningMessageV1(const QString& id, const QString& platform, const QString& version,
                                   const QString& sha256) {
    // Written out on its own instead of derived from the later texts, so a change to those leaves
    // these bytes alone.
    requireSingleLines({id, platform, version, sha256});
    return QStringLiteral("vantle-release-signature-v1\nid=%1\nplatform=%2\nversion=%3\nsha256=%4\n")
        .arg(id, platform, version, sha256.toLower())
        .toUtf8();
}

std::optional<int> keySigning(const QByteArray& message, const QString& signatureBase64,
                              const QStringList& publicKeys) {
    const std::optional<QByteArray> signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != kEd25519SignatureSize) return std::nullopt;
    for (int i = 0; i < publicKeys.size(); ++i) {
        // Strict decoding would fail on a stray space or newline around a key, so it is trimmed
        // first. A key that does not decode is passed over without ending the search, and the
        // index still counts it: with three keys, the first malformed and the third matching, the
        // result is 2.
        const std::optional<QByteArray> key = decodeBase64(publicKeys[i].trimmed());
        if (key && verifyEd25519(*key, message, *signature)) return i;
    }
    return std::nullopt;
}

int verifyReleaseSignature(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                           const QStringList& publicKeys) {
    // These checks come before signedReleaseOf is dereferenced below, which is empty without a
    // sha256 or size.
    if (!asset.sha256) refuse(QStringLiteral("manifest 에 sha256 없음"));
    if (!asset.size) refuse(QStringLiteral("manifest 에 size 없음"));
    if (!asset.signatureV2) refuse(QStringLiteral("manifest 에 signatureV2 없음"));
    // keySigning decodes the signature again; doing it here first lets a malformed signature be
    // refused with a different reason from one that no key verifies.
    const std::optional<QByteArray> signature = decodeBase64(*asset.signatureV2);
    if (!signature || signature->size() != kEd25519SignatureSize) refuse(QStringLiteral("signature 형식 오류"));
    const QByteArray message = releaseSigningMessage(*signedReleaseOf(manifest, platform, asset));
    if (const std::optional<int> key = keySigning(message, *asset.signatureV2, publicKeys)) return *key;
    refuse(QStringLiteral("어떤 신뢰 키로도 확인되지 않는 서명"));
}

bool fileIndexSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                     const QStringList& publicKeys) {
    const std::optional<SignedRelease> release = signedReleaseOf(manifest, platform, asset);
    if (!release || !asset.signatureV3) return false;
    // An absent index is signed as "none", so true can also mean that the release was signed as
    // having no index. Callers still have to look at indexSha256.
    const QByteArray message = releaseSigningMessageV3(*release, asset.indexSha256);
    return keySigning(message, *asset.signatureV3, publicKeys).has_value();
}

bool releaseBoundsSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                         const QStringList& publicKeys) {
    const std::optional<SignedRelease> release = signedReleaseOf(manifest, platform, asset);
    if (!release || !asset.signatureV4) return false;
    // Absent bounds are signed as "none" as well: adding, dropping or changing indexSize or
    // downgradeUpTo after signing gives another text, and the result is false.
    return keySigning(releaseSigningMessageV4(*release, asset), *asset.signatureV4, publicKeys).has_value();
}

bool patchesSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                   const QStringList& publicKeys) {
    const std::optional<SignedRelease> release = signedReleaseOf(manifest, platform, asset);
    if (!release || !asset.signatureV6) return false;
    // The sixth text contains the fourth's values, so a changed index or downgrade bound makes
    // this false too, even when the patch list itself is unchanged.
    return keySigning(releaseSigningMessageV6(*release, asset), *asset.signatureV6, publicKeys).has_value();
}

}  // namespace vantle
