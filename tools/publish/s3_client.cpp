/*
 * Builds, signs and sends one S3 request through libcurl, then returns the status, headers and
 * body the server gave. The constructor fixes scheme, host and base path; send derives the encoded
 * path and query once and uses the same bytes for signature and URL, because the server recomputes
 * the signature from what arrives. During the transfer the body and header callbacks share a
 * Transfer on send's stack. The status line has to come before the body, since writeBody picks
 * file or memory by it. Transport, disk and cancel failures are thrown, while an HTTP error is an
 * ordinary result.
 */
#include "publish/s3_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <QFile>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "publish/transfer_settings_p.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

const QByteArray kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A local static is initialised once even when several threads construct clients together. The
// constructor calls this so that libcurl's global setup is finished before send creates a handle.
void ensureGlobalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

QByteArray amzDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Eight digits of date, T, six digits of time and Z make 16 characters; the 17th byte is the
    // NUL.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return QByteArray(text);
}

// By the address the host names, never by how its name begins ("127.attacker.example").
bool isLoopback(const QString& host) {
    if (host == QStringLiteral("localhost")) return true;
    QString address = host;
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']'))) address = address.mid(1).chopped(1);
    const QByteArray text = address.toLatin1();
    in_addr v4{};
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct Transfer {
    const S3Request* request;
    qint64 sent = 0;
    S3Response response;
    QFile* file = nullptr;
    bool writeFailed = false;
};

// Hands libcurl the next piece of the body; returning 0 means the end. For 10 bytes and a 4-byte
// buffer, successive calls copy 4, 4 and 2 bytes, and a further one returns 0.
size_t readBody(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const qint64 left = transfer->request->bodySize - transfer->sent;
    const qint64 n = std::min<qint64>(left, qint64(size * count));
    if (n <= 0) return 0;
    std::memcpy(buffer, transfer->request->body + transfer->sent, size_t(n));
    transfer->sent += n;
    if (transfer->request->sent) *transfer->request->sent += n;
    return size_t(n);
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Only a success is saved to the file; an error's XML is kept for its message.
    if (transfer->file && transfer->response.status / 100 == 2) {
        // A count other than n makes libcurl end the transfer; writeFailed lets send tell a disk
        // error from a lost connection.
        if (transfer->file->write(data, qint64(n)) != qint64(n)) {
            transfer->writeFailed = true;
            return 0;
        }
        return n;
    }
    transfer->response.body.append(data, qsizetype(n));
    return n;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A status line begins a new response, for instance after an interim 100, so earlier
        // headers are dropped and the last response counts. "HTTP/1.1 404 Not Found" split at
        // blanks has "404" at index 1.
        transfer->response.headers.clear();
        transfer->response.status = line.split(' ').value(1).toLong();
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        // Splitting at the first colon keeps later ones in the value. A repeated name keeps its
        // last value.
        transfer->response.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop && stop->load() ? 1 : 0;
}

}  // namespace

// Matches the local name, so a namespace on the reply does not matter. readElementText also
// consumes the end tag; a matching element with child elements is an error to it and ends the
// loop.
QStringList xmlValues(const QByteArray& xml, const QString& name) {
    QStringList values;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd() && !reader.hasError())
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            values << reader.readElementText();
    return values;
}

QByteArray S3Response::errorCode() const { return xmlValues(body, QStringLiteral("Code")).value(0).toUtf8(); }
QString S3Response::errorMessage() const { return xmlValues(body, QStringLiteral("Message")).value(0); }

S3Client::S3Client(S3Address address, S3Credentials credentials)
    : address_(std::move(address)), credentials_(std::move(credentials)) {
    ensureGlobalInit();
    if (address_.endpoint.isEmpty()) {
        scheme_ = "https";
        // Virtual-hosted where the name allows it (no dots: the wildcard certificate covers one label).
        if (address_.bucket.contains(QLatin1Char('.'))) {
            // Bucket my.files in eu-west-1 gives host s3.eu-west-1.amazonaws.com and base path
            // /my.files; bucket files gives host files.s3.eu-west-1.amazonaws.com and an empty
            // base path.
            host_ = QStringLiteral("s3.%1.amazonaws.com").arg(address_.region).toUtf8();
            basePath_ = '/' + awsUriEncode(address_.bucket.toUtf8(), false);
        } else {
            host_ = QStringLiteral("%1.s3.%2.amazonaws.com").arg(address_.bucket, address_.region).toUtf8();
        }
        return;
    }
    const QUrl url(address_.endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Just scheme, host and port are used below, so a path or query is refused rather than
    // silently dropped.
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")) ||
        (!url.path().isEmpty() && url.path() != QStringLiteral("/")) || url.hasQuery())
        throw StateFailure(
            QStringLiteral("--endpoint must be a URL like https://host[:port], got \"%1\"").arg(address_.endpoint));
    if (scheme == QStringLiteral("http") && !isLoopback(url.host()))
        throw StateFailure(QStringLiteral("--endpoint %1 is not encrypted: use https (plain http is accepted only on "
                                          "this machine's loopback)")
                               .arg(address_.endpoint));
    scheme_ = scheme.toUtf8();
    const int defaultPort = scheme == QStringLiteral("https") ? 443 : 80;
    const QString host =
        url.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + url.host() + QLatin1Char(']') : url.host();
    // Serves as both the URL's authority and the signed Host header. For https, port 443 gives
    // "store" and port 9000 gives "store:9000".
    host_ =
        (url.port(defaultPort) == defaultPort ? host : host + QLatin1Char(':') + QString::number(url.port())).toUtf8();
    basePath_ = '/' + awsUriEncode(address_.bucket.toUtf8(), false);
}

QString S3Client::describe() const {
    return QStringLiteral("s3://%1 at %2://%3")
        .arg(address_.bucket, QString::fromUtf8(scheme_), QString::fromUtf8(host_));
}

S3Response S3Client::send(const S3Request& request) const {
    QByteArray path = basePath_ + '/' + awsUriEncode(request.key.toUtf8(), true);
    // For the bucket itself, path style drops the trailing slash built above; virtual-hosted keeps
    // "/", as the signed path cannot be empty.
    if (request.key.isEmpty() && !basePath_.isEmpty()) path = basePath_;
    const QByteArray query = canonicalQuery(request.query);
    const QByteArray url = scheme_ + "://" + host_ + path + (query.isEmpty() ? QByteArray() : '?' + query);
    // A hash from the caller is used as it is and spares a second pass over the body; it must
    // match the bytes sent, or the server refuses them.
    const QByteArray payload = !request.bodySha256.isEmpty() ? request.bodySha256
                               : request.body ? sha256Hex(request.body, size_t(request.bodySize)).toLatin1()
                                              : kEmptySha256;
    S3SigningRequest signing{request.method,           path,        request.query, request.headers, payload,
                             address_.region.toUtf8(), amzDateNow()};
    // Appended before signing, so these are signed as well as sent. Callers leave them out of
    // request.headers: the signer keeps one value per name, but each pair goes out.
    signing.headers.append({"host", host_});
    signing.headers.append({"x-amz-date", signing.amzDate});
    signing.headers.append({"x-amz-content-sha256", payload});
    if (!credentials_.sessionToken.isEmpty())
        signing.headers.append({"x-amz-security-token", credentials_.sessionToken});
    const QByteArray authorization = signatureV4Authorization(signing, credentials_);

    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) throw StateFailure(QStringLiteral("cannot create an HTTP client"));
    CURL* curl = easy.get();
    curl_slist* headerList = nullptr;
    const auto addHeader = [&headerList](const QByteArray& line) {
        headerList = curl_slist_append(headerList, line.constData());
    };
    for (const auto& [name, value] : signing.headers) addHeader(name + ": " + value);
    addHeader("Authorization: " + authorization);
    addHeader("Expect:");  // no 100-continue round trip; the body is small or a part
    // libcurl keeps a pointer to this list, not a copy, so it must live until the transfer is
    // over.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, &curl_slist_free_all);

    Transfer transfer{&request, 0, {}, nullptr, false};
    std::unique_ptr<QFile> file;
    // Opened before the request, so an unwritable path fails without traffic. It is truncated here
    // too: after an error answer the file is left empty.
    if (!request.saveTo.isEmpty()) {
        file = std::make_unique<QFile>(request.saveTo);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw StateFailure(QStringLiteral("cannot write %1: %2").arg(request.saveTo, file->errorString()));
        transfer.file = file.get();
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    // Dots are not percent-encoded, so libcurl would fold a key like "a/../b" to "b", which no
    // longer matches the signed path.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    static const QByteArray noExtraCa;
    detail::useTransferSettings(curl, QString::fromUtf8(url), &noExtraCa);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());
    // CUSTOMREQUEST changes just the method word; without NOBODY libcurl would wait for a body
    // that a HEAD answer does not carry.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // Makes libcurl pull the body from readBody, still under the method set above. The size
        // becomes Content-Length; without it the body would go out chunked.
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.bodySize));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    } else if (request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(0));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // Progress calls are off by default, and without them the stop flag would not be read.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.stop);
    const CURLcode result = curl_easy_perform(curl);
    // Cancel and disk failures are checked first: they too give a result other than CURLE_OK and
    // would otherwise be reported as an unreachable server.
    if (result == CURLE_ABORTED_BY_CALLBACK) throw CancelledFailure();
    if (transfer.writeFailed)
        throw StateFailure(QStringLiteral("cannot write %1: %2").arg(request.saveTo, file->errorString()));
    if (result != CURLE_OK) {
        const QString detail =
            errorBuffer[0] ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(result));
        throw StateFailure(QStringLiteral("cannot reach %1: %2").arg(describe(), detail));
    }
    // QFile buffers writes, so a full disk may first show at this flush rather than in writeBody.
    if (file && !file->flush())
        throw StateFailure(QStringLiteral("cannot write %1: %2").arg(request.saveTo, file->errorString()));
    return std::move(transfer.response);
}

}  // namespace vantle::publish
