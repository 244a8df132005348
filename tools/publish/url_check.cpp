/*
 * Downloads a URL with libcurl, hashing the bytes as they arrive instead of storing them, and
 * returns the first problem found as one line of text. A Fetch on fetchProblem's stack carries the
 * digest, byte count, limit and cancellation token to the two callbacks, either of which can end
 * the transfer early. Afterwards the checks go from cancellation to transfer error, status, length
 * and digest, so a later check can rely on the earlier ones.
 */
#include "publish/url_check.h"

#include <curl/curl.h>

#include <memory>

#include "publish/transfer_settings_p.h"
#include "shared/cancellation.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

struct Fetch {
    Sha256 digest;
    std::int64_t received = 0;
    std::optional<std::int64_t> limit;
    const Cancellation* cancellation = nullptr;
};

// Returning fewer bytes than were given makes libcurl stop with CURLE_WRITE_ERROR. With a limit of
// 1000 and 900 received, a block of 200 brings the count to 1100 and ends the transfer unhashed;
// fetchProblem then recognises this case by the count.
size_t take(char* data, size_t size, size_t count, void* user) {
    auto* fetch = static_cast<Fetch*>(user);
    const size_t bytes = size * count;
    fetch->received += std::int64_t(bytes);
    if (fetch->limit && fetch->received > *fetch->limit) return 0;  // longer than the manifest says
    fetch->digest.update(data, bytes);
    return bytes;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* fetch = static_cast<const Fetch*>(user);
    return fetch->cancellation && fetch->cancellation->requested() ? 1 : 0;
}

}  // namespace

std::optional<QString> fetchProblem(const QString& url, const QString& sha256, std::optional<std::int64_t> size,
                                    const QString& extraCaFile, const Cancellation* cancellation) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return QStringLiteral("fetch %1: cannot create an HTTP client").arg(url);
    CURL* curl = easy.get();
    Fetch fetch;
    fetch.limit = size;
    fetch.cancellation = cancellation;
    const QByteArray address = url.toUtf8();
    const QByteArray caFile = extraCaFile.toLocal8Bit();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    detail::useTransferSettings(curl, url, &caFile);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
    // libcurl leaves the progress callback uncalled by default; without this line a cancellation
    // would not interrupt the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &fetch);
    const CURLcode result = curl_easy_perform(curl);
    // Asked before the result is read, because a cancelled transfer also comes back as an error
    // and would be reported as a failed fetch.
    if (cancellation) cancellation->check();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_WRITE_ERROR && size && fetch.received > *size)
        return QStringLiteral("fetch %1: longer than the manifest's %2 bytes").arg(url).arg(*size);
    if (result != CURLE_OK)
        return QStringLiteral("fetch %1: %2")
            .arg(url, errorBuffer[0] ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(result)));
    // libcurl reports CURLE_OK for an answer such as 404 too, so the status needs its own check.
    if (status != 200)
        return QStringLiteral("fetch %1: the server answered %2, so every download would fail").arg(url).arg(status);
    // Longer bodies were already stopped in take, so what this catches is a short one.
    if (size && fetch.received != *size)
        return QStringLiteral("fetch %1: %2 bytes, the manifest says %3").arg(url).arg(fetch.received).arg(*size);
    if (fetch.digest.finishHex() != sha256.toLower())
        return QStringLiteral("fetch %1: other bytes than the manifest's sha256").arg(url);
    return std::nullopt;
}

}  // namespace vantle::publish
