// The certificate authorities HTTPS trusts. On macOS: the ones the system trusts (its
// anchors, with the administrator's and the user's trust settings, so a company's TLS-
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

// Hands the system's anchors to a libcurl easy handle where this platform needs them
// (macOS), in place of a CA path; nothing elsewhere. Call before the transfer starts.
void useSystemTrustAnchors(void* curlEasy);

// At start-up: throws StateFailure "시스템 인증서 저장소를 읽을 수 없음 …" with
// FailureCode::trustStoreUnavailable where the system's anchors are needed and none could
// be read; logs "[trust] 시스템이 신뢰하는 인증서 N개" where they are used.
void requireSystemTrust();

}  // namespace vantle
