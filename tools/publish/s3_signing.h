// AWS Signature Version 4 for S3 requests, computed here rather than by libcurl: the
// libcurl of Debian 12 signs the path and query as written, not in their canonical form,
// so a key with a blank or a listing by prefix is refused by the server.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace vantle::publish {

using S3Fields = QList<QPair<QByteArray, QByteArray>>;

struct S3Credentials {
    QByteArray accessKeyId;
    QByteArray secretAccessKey;
    QByteArray sessionToken;  // empty unless temporary credentials
};

// Percent-encodes all but RFC 3986's unreserved characters (upper-case hex); '/' stays
// when keepSlash (object paths), else it is encoded too (query values).
QByteArray awsUriEncode(const QByteArray& text, bool keepSlash);

// Name=value pairs, each encoded, sorted by name then value, joined by '&'.
QByteArray canonicalQuery(const S3Fields& query);

struct S3SigningRequest {
    QByteArray method;
    QByteArray path;  // encoded, as sent
    S3Fields query;   // not encoded
    // Every header to sign, as sent; must hold host, x-amz-date and x-amz-content-sha256.
    S3Fields headers;
    QByteArray payloadSha256;  // hex
    QByteArray region;
    QByteArray amzDate;  // YYYYMMDDTHHMMSSZ, UTC
};

// The Authorization header's value.
QByteArray signatureV4Authorization(const S3SigningRequest& request, const S3Credentials& credentials);

}  // namespace vantle::publish
