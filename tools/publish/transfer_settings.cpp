#include <curl/curl.h>

#include "net/proxy.h"
#include "net/trust_store.h"
#include "publish/transfer_settings_p.h"

namespace vantle::publish::detail {
namespace {

constexpr long kConnectTimeoutSeconds = 15;
// A transfer slower than 1 KiB/s for a minute has stalled.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 60;

}  // namespace

void useTransferSettings(void* curlEasy, const QString& url, const QByteArray* extraCaFile) {
    CURL* curl = static_cast<CURL*>(curlEasy);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    useTrustAnchors(curl, extraCaFile);
    const ProxyChoice proxy = proxyFor(url);
    // libcurl keeps its own copy of the string.
    if (proxy.fromSystem) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.toUtf8().constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
}

}  // namespace vantle::publish::detail
