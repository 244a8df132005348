#include "net/trust_store.h"

#include <curl/curl.h>
#ifndef Q_OS_MACOS
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include "shared/failures.h"
#include "shared/logger.h"

namespace vantle {

#ifndef Q_OS_MACOS
const QByteArray& systemTrustAnchorsPem() {
    static const QByteArray none;
    return none;
}
bool usesSystemTrustAnchors() { return false; }
int systemTrustAnchorCount() { return 0; }

namespace {

// Adds the extra CA certificates to the store curl already loaded from its bundle.
CURLcode addExtraCa(CURL*, void* sslContext, void* caFile) {
    const QByteArray& file = *static_cast<const QByteArray*>(caFile);
    if (file.isEmpty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (X509_STORE_load_file(store, file.constData()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

void useTrustAnchors(void* curlEasy, const QByteArray* extraCaFile) {
    curl_easy_setopt(curlEasy, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa);
    curl_easy_setopt(curlEasy, CURLOPT_SSL_CTX_DATA, extraCaFile);
}
#endif

bool curlAsksTheSystem() {
    // libcurl built with Apple SecTrust (8.17 and later, as Homebrew builds it) names it
    // among its features; then the system itself judges a server its own store cannot.
    static const bool asks = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!info || info->age < CURLVERSION_ELEVENTH || !info->feature_names) return false;
        for (const char* const* feature = info->feature_names; *feature; ++feature)
            if (qstrcmp(*feature, "AppleSecTrust") == 0) return true;
        return false;
    }();
    return asks;
}

#ifdef Q_OS_MACOS
void useTrustAnchors(void* curlEasy, const QByteArray* extraCaFile) {
    // No CA file but ours: the one libcurl was built with holds another party's choice of
    // roots, which would pass a root the administrator distrusted. The TLS context is
    // never touched here, so only libcurl's own OpenSSL ever sees it.
    curl_easy_setopt(curlEasy, CURLOPT_CAINFO, extraCaFile->isEmpty() ? nullptr : extraCaFile->constData());
    curl_easy_setopt(curlEasy, CURLOPT_CAPATH, nullptr);
    if (curlAsksTheSystem()) {
        // The system's own verdict, trust settings and partial distrusts included; the
        // extra CA a test build adds to OpenSSL's store still counts first.
        curl_easy_setopt(curlEasy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
        return;
    }
    const QByteArray& pem = systemTrustAnchorsPem();
    // libcurl copies nothing: the anchors live as long as the process.
    curl_blob anchors{const_cast<char*>(pem.constData()), size_t(pem.size()), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curlEasy, CURLOPT_CAINFO_BLOB, &anchors);
}
#endif

void requireSystemTrust() {
    if (!usesSystemTrustAnchors()) return;
    if (curlAsksTheSystem()) {
        log(QStringLiteral("[trust] 시스템의 신뢰 판단을 따름 (Apple SecTrust)"));
        return;
    }
    const int count = systemTrustAnchorCount();
    if (count == 0)
        throw StateFailure(
            QStringLiteral("시스템 인증서 저장소를 읽을 수 없음 — HTTPS 서버를 확인할 수 없어 설치하지 않음"),
            FailureCode::trustStoreUnavailable);
    log(QStringLiteral("[trust] 시스템이 신뢰하는 인증서 %1개").arg(count));
}

}  // namespace vantle
