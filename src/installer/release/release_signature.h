// Signed releases. A release is signed by a key that never touches the bucket, so
// whoever can write to the bucket still cannot make the installer run their program, nor
// steer which release it installs: every manifest value the installer acts on is signed.
//
// The signed text is UTF-8, each line ending in "\n", no value holding a line break:
//
//   vantle-release-signature-v2
//   id=<the manifest's id>
//   name=<the manifest's name>
//   platform=<the platform key>
//   version=<the manifest's latestVersion>
//   sha256=<the archive's SHA-256, 64 lower-case hex digits>
//   size=<the archive's length in bytes, decimal>
//   downgrade=<"allowed" when the asset's allowDowngrade is true, else "refused">
//
// Its Ed25519 signature, base64-encoded, is the "signatureV2" member of the manifest's
// platform object. The "signature" member beside it signs the first version of the text
// (vantle-release-signature-v1 with id, platform, version and sha256 only) for installers
// that know only that one; this installer no longer accepts it. A build without keys
// ignores these members.
//
// The third version covers the release's file index too (see file_index.h), and is what
// an update by delta checks before it trusts the index; it is the second version's text
// with its own first line and one more line:
//
//   vantle-release-signature-v3
//   id=… name=… platform=… version=… sha256=… size=… downgrade=…  (one per line, as above)
//   index=<the file index's SHA-256, 64 lower-case hex digits, or "none">
//
// Its signature is the "signatureV3" member.
//
// The fourth version adds what bounds the index's download and a downgrade allowance; it
// is the third version's text with its own first line and two more lines:
//
//   vantle-release-signature-v4
//   id=… name=… platform=… version=… sha256=… size=… downgrade=… index=…  (as above)
//   indexSize=<the file index's length in bytes, decimal, or "none">
//   downgradeUpTo=<the highest installed version the allowance may replace, or "none">
//
// Its signature is the "signatureV4" member. A keyed installer takes a downgrade allowance
// only with it (and only over an installed version up to the bound), and follows a file
// index only with it (its download cut at the signed length).
//
// The fifth version adds who gets the release; it is the second's text with its own first
// line and four more lines (the index stays with the third and fourth, so a doubt about it
// costs only the delta):
//
//   vantle-release-signature-v5
//   id=… name=… platform=… version=… sha256=… size=… downgrade=…  (as in the second)
//   minimumSystemVersion=<the asset's minimumSystemVersion, or "none">
//   rolloutPercent=<0–100, or "none" for every machine>
//   channel=<the channel published for, or "default">
//   previous=<"none", or the previous release's version, sha256, size, indexSha256,
//            indexSize and minimumSystemVersion, separated by one space, each "none"
//            when absent>
//
// Its signature is the "signatureV5" member, which a keyed installer requires before it
// acts on any value: a manifest of another channel, a changed share or a swapped
// previous release is refused.
//
// The sixth version covers the release's binary patches (patch_list.h); it is the fourth's
// text with its own first line and three more lines:
//
//   vantle-release-signature-v6
//   id=… … indexSize=… downgradeUpTo=…  (as in the fourth)
//   patchList=<the patch list's SHA-256, or "none">
//   patchListSize=<its length in bytes, decimal, or "none">
//   patches=<the patches object's URL, or "none">
//
// Its signature is the "signatureV6" member. A keyed installer follows a patch list only
// with it; without it the files are fetched from the archive as before (a doubt about the
// patches costs only the patches).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

#include "release/manifest.h"

namespace vantle {

struct SignedRelease {
    QString id;
    QString name;
    QString platform;
    QString version;
    QString sha256;
    std::int64_t size = 0;
    bool allowDowngrade = false;
};

// The values signed for the manifest's asset of one platform; absent when the asset has
// no sha256 or no size, which every signed text needs.
std::optional<SignedRelease> signedReleaseOf(const AppManifest& manifest, const QString& platform,
                                             const PlatformAsset& asset);

// The text above; throws StateFailure when a value holds a line break.
QByteArray releaseSigningMessage(const SignedRelease& release);
// The third version's text: the release and its file index's digest (absent: "none").
QByteArray releaseSigningMessageV3(const SignedRelease& release, const std::optional<QString>& indexSha256);
// The fourth version's text: the third's and the asset's indexSize and downgradeUpTo.
QByteArray releaseSigningMessageV4(const SignedRelease& release, const PlatformAsset& asset);
// The fifth version's text: the second's and who gets the release (above); throws
// StateFailure when a value holds a line break (or a previous release's value a space).
QByteArray releaseSigningMessageV5(const SignedRelease& release, const PlatformAsset& asset);
// The sixth version's text: the fourth's and the patch list (above).
QByteArray releaseSigningMessageV6(const SignedRelease& release, const PlatformAsset& asset);
// The first version's text, still published for installers that know only that one.
QByteArray releaseSigningMessageV1(const QString& id, const QString& platform, const QString& version,
                                   const QString& sha256);

// The index of the key (base64, as built in) whose Ed25519 signature signatureBase64 is
// over message; absent when the signature is not 64 bytes of strict base64 or no key
// verifies it.
std::optional<int> keySigning(const QByteArray& message, const QString& signatureBase64, const QStringList& publicKeys);

// Checks the asset's signatureV2 against the keys (base64, as built in) over the
// manifest's values for that platform, and gives the index of the key that verified it.
// Throws StateFailure "릴리스 서명 검증 실패: <reason>" when the asset has no sha256, no
// size or no signatureV2, the signature is not 64 bytes of base64, or no key verifies it.
int verifyReleaseSignature(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                           const QStringList& publicKeys);

// Whether the asset's signatureV3 is one of the keys' over the manifest's values and its
// indexSha256: the index may then be trusted as the release's own. False when the asset
// has no sha256, size or signatureV3, or no key verifies it.
bool fileIndexSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                     const QStringList& publicKeys);

// Whether the asset's signatureV4 is one of the keys' over the manifest's values, the
// index's digest and length and the downgrade bound. False when the asset has no sha256,
// size or signatureV4, or no key verifies it.
bool releaseBoundsSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                         const QStringList& publicKeys);

// Whether the asset's signatureV5 is one of the keys' over everything above. False when
// the asset has no sha256, size or signatureV5, or no key verifies it.
bool releaseChoicesSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                          const QStringList& publicKeys);

// Whether the asset's signatureV6 is one of the keys' over the fourth text and the patch
// list. False when the asset has no sha256, size or signatureV6, or no key verifies it.
bool patchesSigned(const AppManifest& manifest, const QString& platform, const PlatformAsset& asset,
                   const QStringList& publicKeys);

}  // namespace vantle
