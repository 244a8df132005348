// Where releases are published: a store of objects by key, the same keys a client reads
// under the manifest base URL ("<id>/manifest.<platform>.json", "<id>/<archive>.zip").
// The publisher says what to read, write and remove, and with which condition; each kind
// of bucket says how: a local folder, or an S3 bucket.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vantle {
class Cancellation;
}

namespace vantle::publish {

struct StoredObject {
    QByteArray bytes;
    // Changes whenever the bytes change; what a conditional replace compares.
    QString tag;
    // When these bytes were written, as the store says; invalid when it does not.
    QDateTime modified = {};
};

enum class PutMode {
    createOnly,          // written only when no object has the key
    replaceIfUnchanged,  // written only when the object is still the one read (expectedTag)
};

struct PutRequest {
    QString contentType;
    QString cacheControl;
    PutMode mode = PutMode::createOnly;
    // replaceIfUnchanged: the tag of the object read before; absent: it must still be missing.
    std::optional<QString> expectedTag;
    // Called now and then during a long upload with the bytes sent and the total.
    std::function<void(qint64 sent, qint64 total)> progress = {};
};

enum class PutResult { written, conditionFailed };

// A local file to fill with an object's bytes before it is put; gone with the value
// unless a put took it.
class StagedObject {
public:
    virtual ~StagedObject() = default;
    virtual QString path() const = 0;
};

// Held for its life; see Bucket::lockReleases.
class BucketLock {
public:
    virtual ~BucketLock() = default;
};

class Bucket {
public:
    virtual ~Bucket() = default;

    // For messages: where the bucket or one of its objects is.
    virtual QString location() const = 0;
    virtual QString locationOf(const QString& key) const = 0;

    // Throws StateFailure "no bucket folder at …" (or its kind's like) when the bucket is
    // not there; "cannot write into …" when the prefix's objects cannot be written.
    virtual void requireExists() const = 0;
    virtual void requireWritable(const QString& prefix) = 0;

    // Absent when no object has the key; throws StateFailure when one cannot be read.
    virtual std::optional<StoredObject> read(const QString& key) const = 0;
    virtual bool exists(const QString& key) const = 0;
    // When the object was written (invalid when the store does not say); absent when
    // there is none.
    virtual std::optional<QDateTime> lastModified(const QString& key) const = 0;
    // A local file with the object's bytes, for checks that need one (digest,
    // extraction); made in scratchDir when the object is not a local file already.
    virtual QString localFile(const QString& key, const QString& scratchDir) const = 0;

    // A place to make the object's bytes in, ready for put().
    virtual std::unique_ptr<StagedObject> stage(const QString& key) = 0;
    // Throws StateFailure when the write fails; conditionFailed when the request's
    // condition does not hold (nothing is written then).
    virtual PutResult put(const QString& key, StagedObject& staged, const PutRequest& request) = 0;
    virtual PutResult put(const QString& key, const QByteArray& bytes, const PutRequest& request) = 0;

    // Names of the objects directly under prefix ("<id>/"), sorted.
    virtual QStringList list(const QString& prefix) const = 0;
    // Throws StateFailure "cannot remove …".
    virtual void remove(const QString& key) = 0;
    // Removes uploads that publishers which were killed left under prefix for keys that
    // ours matches (this platform's archives: other platforms publish on their own); one
    // line each, also for one the store would not abort (left, not thrown: tidying up fails
    // no release). An upload younger than the options' abandonedAfter may be a live
    // publisher's and stays.
    virtual QStringList removeAbandonedUploads(const QString& prefix, const QRegularExpression& ours) = 0;

    // Waits until no other publisher or prune of this tool works on the bucket (calling
    // onWait first when it must wait), so reading, checking and writing a release is one
    // step. Null where the store has no locks (S3): there its conditional writes decide.
    virtual std::unique_ptr<BucketLock> lockReleases(const std::function<void()>& onWait) = 0;
};

// How to reach an S3 bucket; a folder needs none of it.
struct BucketOptions {
    // The store's URL, its buckets addressed by path; empty: AWS's own endpoint.
    QString endpoint;
    // Empty: AWS_REGION, else AWS_DEFAULT_REGION, else us-east-1.
    QString region;
    // Stops a transfer in flight (CancelledFailure; an unfinished upload is aborted).
    const Cancellation* cancellation = nullptr;
    // An unfinished upload older than this was left by a publisher that was killed (a
    // live one sends a 1 GiB archive in minutes); a day, as the lifecycle rule README
    // recommends.
    std::chrono::seconds abandonedAfter = std::chrono::hours(24);
};

// The bucket a --bucket value names: "s3://BUCKET[/PREFIX]" (credentials from the
// environment, see s3_signing.h), else a local folder. Throws StateFailure for an
// s3:// value that is not one, missing credentials, or S3 options given for a folder.
std::unique_ptr<Bucket> openBucket(const QString& where, const BucketOptions& options = {});

// Whether where names an S3 bucket rather than a folder.
bool isS3Bucket(const QString& where);

}  // namespace vantle::publish
