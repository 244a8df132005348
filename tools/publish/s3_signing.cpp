/*
 * Computes the Authorization header by reducing a request to one canonical text, hashing it, and
 * keying an HMAC derived from the secret, day and region. Client and server must arrive at
 * identical bytes, so encoding, ordering and separators here are fixed by the protocol. The caller
 * builds its URL with the same two encoding functions.
 */
#include "publish/s3_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QtGlobal>
#include <algorithm>
#include <map>

#include "shared/failures.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

QByteArray hmac(const QByteArray& key, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(data.constData()),
         size_t(data.size()), out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

}  // namespace

QByteArray awsUriEncode(const QByteArray& text, bool keepSlash) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Unsigned, because a byte above 127 may be negative as char and would index hex out of
        // range. Byte 0xC3 gives hex[12] and hex[3], so "%C3"; a blank gives "%20".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
            u == '.' || u == '~' || (keepSlash && u == '/')) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

QByteArray canonicalQuery(const S3Fields& query) {
    QList<QPair<QByteArray, QByteArray>> encoded;
    // Encoded before sorting, since the protocol orders the encoded names; encoding can change the
    // order.
    for (const auto& [name, value] : query) encoded.append({awsUriEncode(name, false), awsUriEncode(value, false)});
    std::sort(encoded.begin(), encoded.end());
    QByteArray out;
    for (const auto& [name, value] : encoded) {
        if (!out.isEmpty()) out += '&';
        out += name + '=' + value;
    }
    return out;
}

QByteArray signatureV4Authorization(const S3SigningRequest& request, const S3Credentials& credentials) {
    // Lower-case names, sorted; values trimmed, inner runs of blanks made one.
    std::map<QByteArray, QByteArray> headers;
    // A later header replaces an earlier one of the same name.
    for (const auto& [name, value] : request.headers) headers[name.toLower()] = value.simplified();
    QByteArray canonicalHeaders, signedHeaders;
    for (const auto& [name, value] : headers) {
        canonicalHeaders += name + ':' + value + '\n';
        if (!signedHeaders.isEmpty()) signedHeaders += ';';
        signedHeaders += name;
    }
    // canonicalHeaders already ends in a newline, so the one added after it makes the blank line
    // the format requires.
    const QByteArray canonicalRequest = request.method + '\n' + request.path + '\n' + canonicalQuery(request.query) +
                                        '\n' + canonicalHeaders + '\n' + signedHeaders + '\n' + request.payloadSha256;
    // Cut from the request's own timestamp, so the day in the scope cannot differ from it around
    // midnight.
    const QByteArray day = request.amzDate.left(8);
    const QByteArray scope = day + '/' + request.region + "/s3/aws4_request";
    const QByteArray toSign =
        "AWS4-HMAC-SHA256\n" + request.amzDate + '\n' + scope + '\n' + sha256Hex(canonicalRequest).toLatin1();
    // Each raw digest is the key for the next step: day, region, service, then the fixed ending.
    // The result is thus bound to one day and region.
    const QByteArray key =
        hmac(hmac(hmac(hmac("AWS4" + credentials.secretAccessKey, day), request.region), "s3"), "aws4_request");
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + '/' + scope + ",SignedHeaders=" + signedHeaders +
           ",Signature=" + hmac(key, toSign).toHex();
}

}  // namespace vantle::publish
