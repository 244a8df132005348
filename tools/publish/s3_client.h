// Signed requests to one S3 bucket, over libcurl, one blocking request per call; safe to
// call from several threads at once (each call has its own connection).
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>

#include "publish/s3_signing.h"

namespace vantle::publish {

struct S3Address {
    QString bucket;
    // Empty: the provider's default, https://BUCKET.s3.REGION.amazonaws.com. Given: the
    // bucket is addressed by path (ENDPOINT/BUCKET/KEY), as S3-compatible stores expect.
    QString endpoint;
    QString region;
};

struct S3Request {
    QByteArray method = "GET";
    QString key;  // the object's full key; empty: the bucket itself
    S3Fields query;
    S3Fields headers;  // signed with the rest
    const char* body = nullptr;
    qint64 bodySize = 0;
    QByteArray bodySha256;  // hex; computed from body when empty
    QString saveTo;         // a file for the body of a 2xx answer (else kept in memory)
    // Set from another thread to stop the transfer (throws CancelledFailure).
    const std::atomic<bool>* stop = nullptr;
    // Added to as the body goes out, for progress read from another thread.
    std::atomic<qint64>* sent = nullptr;
};

// The text of every element of that name in an S3 reply, in order; a reply that is not
// well-formed gives what was read before the fault.
QStringList xmlValues(const QByteArray& xml, const QString& name);

struct S3Response {
    long status = 0;
    QMap<QByteArray, QByteArray> headers;  // names lower-case
    QByteArray body;
    // From an XML error body: <Code> and <Message>, empty when there is none.
    QByteArray errorCode() const;
    QString errorMessage() const;
};

class S3Client {
public:
    // Throws StateFailure when the endpoint is not a usable URL, or is plain http to
    // anything but this machine.
    S3Client(S3Address address, S3Credentials credentials);

    // Throws StateFailure "cannot reach …" when no answer came (refused, time-out, TLS);
    // any HTTP answer is returned.
    S3Response send(const S3Request& request) const;

    // "s3://bucket" and where it is served, for messages.
    QString describe() const;

private:
    S3Address address_;
    S3Credentials credentials_;
    QByteArray scheme_, host_;  // host with its port when not the scheme's default
    QByteArray basePath_;       // "" (virtual-hosted) or "/bucket"
};

}  // namespace vantle::publish
