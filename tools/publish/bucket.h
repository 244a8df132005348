// Where releases are published: a store of objects by key, the same keys a client reads
// under the manifest base URL ("<id>/manifest.<platform>.json", "<id>/<archive>.zip").
// The publisher says what to read, write and remove, and with which condition; each kind
// of bucket says how. A local folder is the first kind.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace vantle::publish {

struct StoredObject {
    QByteArray bytes;
    // Changes whenever the bytes change; what a conditional replace compares.
    QString tag;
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
};

enum class PutResult { written, conditionFailed };

// A local file to fill with an object's bytes before it is put; gone with the value
// unless a put took it.
class StagedObject {
public:
    virtual ~StagedObject() = default;
    virtual QString path() const = 0;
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
    // Removes uploads that publishers which were killed left under prefix; one line each.
    virtual QStringList removeAbandonedUploads(const QString& prefix) = 0;
};

// The bucket a --bucket value names: a local folder.
std::unique_ptr<Bucket> openBucket(const QString& where);

}  // namespace vantle::publish
