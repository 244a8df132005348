// The certificate authorities HTTPS trusts. On macOS: as the system decides, asked by
// libcurl itself where it can (Apple SecTrust); else the system's anchors exported, with
// the administrator's and the user's trust settings for TLS (so a company's TLS-
// inspection authority that IT installed works and one they distrusted does not), since
// libcurl's OpenSSL brings no store of its own to a Mac. Elsewhere: libcurl's system
// bundle, so nothing here. Authenticity of a release still rests on its digest and
// signature; this only decides which servers are believed.
#pragma once

#include <QByteArray>
#include <QString>

namespace vantle {

// PEM of every certificate to trust, read from the system once; empty where libcurl's
// own bundle is used.
const QByteArray& systemTrustAnchorsPem();

// Whether this platform needs the system's anchors (macOS), and how many it holds.
bool usesSystemTrustAnchors();
int systemTrustAnchorCount();

// Whether this libcurl hands a server its store cannot vouch for to the system's own trust
// evaluation (built with Apple SecTrust).
bool curlAsksTheSystem();

// Sets a transfer's trusted authorities. On macOS: the system's own verdict when libcurl can
// ask for it (curlAsksTheSystem), else the exported anchors; libcurl's build-time CA file
// (Homebrew's bundle, say) is never read, and the extra CA file (test builds) is given as
// curl's CA file, searched besides them. Elsewhere: libcurl's system bundle, and the extra
// file added to the TLS context's store. extraCaFile (empty: none) must outlive the
// transfer. Call before the transfer starts.
void useTrustAnchors(void* curlEasy, const QByteArray* extraCaFile);

// At start-up, where the system's trust is needed: logs "[trust] 시스템의 신뢰 판단을 따름
// (Apple SecTrust)" when libcurl asks the system; else "[trust] 시스템이 신뢰하는 인증서 N개",
// or throws StateFailure "시스템 인증서 저장소를 읽을 수 없음 …"
// (FailureCode::trustStoreUnavailable) when none could be read.
void requireSystemTrust();

}  // namespace vantle
