// Signed releases. A release is signed by a key that never touches the bucket, so
// whoever can write to the bucket still cannot make the installer run their program.
//
// The signed message binds the release, not only the archive's bytes, so an old
// archive cannot be presented as a new version or another app's release. It is this
// UTF-8 text, each line ending in "\n", with no value holding a line break:
//
//   vantle-release-signature-v1
//   id=<the manifest's id>
//   platform=<the platform key>
//   version=<the manifest's latestVersion>
//   sha256=<the archive's SHA-256, 64 lower-case hex digits>
//
// The signature is Ed25519 over that message, base64-encoded, in the "signature" member
// of the manifest's platform object. A build without keys ignores the member.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "installer/manifest.h"

namespace vantle {

// The message above; throws StateFailure when a value holds a line break.
QByteArray releaseSigningMessage(const QString& id, const QString& platform, const QString& version,
                                 const QString& sha256);

// Checks the asset's signature against the keys (base64, as built in) and gives the
// index of the key that verified it. Throws StateFailure "릴리스 서명 검증 실패: <reason>"
// when the asset has no sha256 or no signature, the signature is not 64 bytes of
// base64, or no key verifies it.
int verifyReleaseSignature(const QString& id, const QString& platform, const QString& version,
                           const PlatformAsset& asset, const QStringList& publicKeys);

}  // namespace vantle
