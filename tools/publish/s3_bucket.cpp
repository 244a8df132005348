// A bucket in S3 or a store that speaks its protocol. Conditions are the store's own:
// a new object is written with If-None-Match: *, a replaced one with If-Match on the
// ETag read, so two publishers cannot both win. Large objects go up in parts, in
// parallel, each checked; an upload that fails or is interrupted is aborted, and one a
// killed publisher left is aborted by the next publish.
#include <openssl/evp.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "publish/bucket_kinds_p.h"
#include "publish/s3_client.h"
#include "publish/s3_credentials.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/worker_pool.h"

namespace vantle::publish {
namespace {

// A file of exactly 64 MiB already goes up in parts, four of 16 MiB; one byte less and it is read
// into memory whole and sent with a single PUT.
constexpr qint64 kMultipartFrom = qint64(64) << 20;
// The smallest part size used. With 10000 parts it reaches 160000 MiB, and putInParts takes larger
// parts for a file beyond that.
constexpr qint64 kPartSize = qint64(16) << 20;
constexpr qint64 kMostParts = 10000;  // the protocol's limit
// Each worker holds one part in memory, so at the usual part size an upload buffers up to 4 x 16 =
// 64 MiB.
constexpr int kPartsAtOnce = 4;

// Gives the raw digest, 16 bytes for MD5, not hex. Callers add toHex() themselves, because the
// ETag of an upload in parts is computed over raw digests.
QByteArray digestOf(const EVP_MD* kind, const char* data, qint64 size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size_t(size), out, &length, kind, nullptr);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

// ETags are compared and sent back with their double quotes on, as the header carries them; a bare
// hex digest would match none.
QByteArray quoted(const QByteArray& text) { return '"' + text + '"'; }

// What a listing asks the store for: keys under wanted's first segment, the rest is
// filtered here. Some S3-compatible stores check a query's signature after decoding %2F,
// so no query value holds a '/'.
QByteArray listingPrefix(const QString& wanted) { return wanted.section(QLatin1Char('/'), 0, 0).toUtf8(); }

// Runs work on a pool thread while this one keeps the event loop turning: an
// interrupt reaches the cancellation through the loop, and the work sees it as stop.
// tick runs on this thread every few milliseconds.
void runOffLoop(const Cancellation* cancellation, const std::function<void(const std::atomic<bool>& stop)>& work,
                const std::function<void()>& tick = {}) {
    // The pool job holds references to these locals, so this function must not return before the
    // job has ended; worker.wait() below sees to that.
    std::atomic<bool> stop = false;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
    PoolJob worker([&] {
        try {
            work(stop);
        } catch (...) {
            // An exception must not leave the pool thread. It is kept here and thrown again on the
            // calling thread, so callers can catch it as if work had run in place.
            error = std::current_exception();
        }
        // done changes under the lock that the waiting side holds while testing it, so the wake-up
        // cannot be missed. error is set before that, and is therefore complete once done is seen.
        const std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    // Each round handles events, passes on a cancellation, ticks, then waits up to 20 ms for the
    // end. A cancellation does not leave the loop: it sets stop, and the loop goes on until work
    // has returned by itself.
    for (;;) {
        QCoreApplication::processEvents();
        if (cancellation && cancellation->requested()) stop = true;
        if (tick) tick();
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) break;
    }
    worker.wait();
    // What work threw goes out ahead of the cancellation check, so a real error is not hidden by
    // an interrupt that came at the same time.
    if (error) std::rethrow_exception(error);
    if (cancellation) cancellation->check();
}

// "Wed, 16 Dec 2026 23:51:43 GMT", as HTTP writes dates.
QDateTime modifiedOf(const S3Response& response) {
    // The C locale keeps the English day and month names readable whatever the user's language. A
    // missing or malformed header gives an invalid QDateTime, not an exception.
    QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(response.headers.value("last-modified")),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    // GMT is matched as plain text above, so the time was parsed as local. This relabels the same
    // clock reading as UTC without converting it: 23:51:43 stays 23:51:43.
    time.setTimeZone(QTimeZone::utc());
    return time;
}

// A place on disk where a caller prepares an object before put() uploads it. The folder and all in
// it go when this object is destroyed, so it must live until put() has returned: the upload and
// its check both read the file by path.
class StagedFile : public StagedObject {
public:
    // Makes the folder but not the file: path() names a file that does not exist until the caller
    // writes it.
    explicit StagedFile(const QString& name) {
        if (!dir_.isValid()) throw StateFailure(QStringLiteral("cannot make a temporary folder"));
        path_ = dir_.filePath(name);
    }
    QString path() const override { return path_; }

private:
    QTemporaryDir dir_;
    QString path_;
};

// What completing an upload needs to know of one part: the ETag as the store sent it, quotes
// included. Its number is its index in the vector plus one.
struct Part {
    QByteArray etag;
};

// Keys given to the public methods are relative to prefix_, and full() turns them into the store's
// keys. Requests go through send(), which keeps the event loop alive and can be interrupted,
// except for the parts, which already run on pool threads, and abort(), which must run even after
// an interrupt. Answers not provided for end in fail(), which throws.
class S3Bucket : public Bucket {
public:
    S3Bucket(const QString& bucket, const QString& prefix, S3Address address, const BucketOptions& options)
        : client_(std::move(address), findS3Credentials()),
          bucket_(bucket),
          prefix_(prefix),
          cancellation_(options.cancellation),
          abandonedAfter_(options.abandonedAfter) {}

    QString location() const override {
        return QStringLiteral("s3://") + bucket_ + (prefix_.isEmpty() ? QString() : QLatin1Char('/') + prefix_);
    }
    QString locationOf(const QString& key) const override { return location() + QLatin1Char('/') + key; }

    void requireExists() const override {
        S3Request request;
        // Asks for one key at most: an empty bucket also answers 200, so this tests that the
        // bucket can be reached and listed, not that it holds anything.
        request.query = {{"list-type", "2"}, {"max-keys", "1"}};
        const S3Response response = send(request);
        if (response.status != 200) fail(QStringLiteral("reading %1").arg(location()), response);
    }

    // The first write says whether the credentials may write.
    void requireWritable(const QString&) override {}

    std::optional<StoredObject> read(const QString& key) const override {
        S3Request request;
        request.key = full(key);
        const S3Response response = send(request);
        // A missing object is an ordinary result, but a missing bucket also answers 404 and must
        // not pass for one; the error code in the body tells them apart.
        if (response.status == 404 && response.errorCode() != "NoSuchBucket") return std::nullopt;
        if (response.status != 200) fail(QStringLiteral("reading %1").arg(locationOf(key)), response);
        // The ETag keeps its quotes, which is the form If-Match needs when it comes back as
        // expectedTag.
        return StoredObject{response.body, QString::fromUtf8(response.headers.value("etag")), modifiedOf(response)};
    }

    std::optional<QDateTime> lastModified(const QString& key) const override {
        S3Request request;
        request.method = "HEAD";
        request.key = full(key);
        const S3Response response = send(request);
        // The answer to a HEAD has no body and so no error code: a 404 counts as no object,
        // whatever its cause.
        if (response.status == 404) return std::nullopt;
        if (response.status != 200) fail(QStringLiteral("reading %1").arg(locationOf(key)), response);
        return modifiedOf(response);
    }

    bool exists(const QString& key) const override {
        S3Request request;
        request.method = "HEAD";
        request.key = full(key);
        const S3Response response = send(request);
        if (response.status == 404) return false;
        if (response.status != 200) fail(QStringLiteral("reading %1").arg(locationOf(key)), response);
        return true;
    }

    QString localFile(const QString& key, const QString& scratchDir) const override {
        // Each key is downloaded once, and later calls get the first path even if they name
        // another scratchDir. The first folder must therefore outlive the use of this bucket.
        if (const auto known = downloaded_.find(key); known != downloaded_.end()) return known->second;
        S3Request request;
        request.key = full(key);
        // The count of earlier downloads keeps equal file names apart: a/x.zip and then b/x.zip
        // become 0-x.zip and 1-x.zip.
        request.saveTo =
            QStringLiteral("%1/%2-%3").arg(scratchDir).arg(downloaded_.size()).arg(QFileInfo(key).fileName());
        const S3Response response = send(request);
        if (response.status != 200) fail(QStringLiteral("reading %1").arg(locationOf(key)), response);
        // Recorded after the status was checked, so a failed download is not remembered and the
        // next call tries again.
        return downloaded_[key] = request.saveTo;
    }

    std::unique_ptr<StagedObject> stage(const QString& key) override {
        return std::make_unique<StagedFile>(QFileInfo(key).fileName());
    }

    PutResult put(const QString& key, StagedObject& staged, const PutRequest& request) override {
        QFile file(staged.path());
        if (!file.open(QIODevice::ReadOnly))
            throw StateFailure(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // The size decides the way up, and both ways end in requireStored() once the object is
        // written. When the condition failed there is nothing to check, as what the key holds is
        // another writer's.
        if (file.size() >= kMultipartFrom) return putInParts(key, file, request);
        const QByteArray bytes = file.readAll();
        // readAll() reports no error of its own; a length that differs from the file's size is how
        // a short read shows.
        if (bytes.size() != file.size())
            throw StateFailure(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        const PutResult result = putWhole(key, bytes, request);
        // An object sent with one PUT usually has the hex MD5 of its bytes, in quotes, as its
        // ETag. The staged file's path goes along for the case where the store uses another digest
        // and the bytes must be compared.
        if (result == PutResult::written)
            requireStored(key, bytes.size(), quoted(digestOf(EVP_md5(), bytes.constData(), bytes.size()).toHex()),
                          staged.path());
        return result;
    }

    PutResult put(const QString& key, const QByteArray& bytes, const PutRequest& request) override {
        return putWhole(key, bytes, request);
    }

    QStringList list(const QString& prefix) const override {
        // With prefix_ "app", listing "releases/" asks the store for "app" and keeps keys starting
        // with "app/releases/". Of these, app/releases/1.json gives "1.json", while
        // app/releases/old/2.json is dropped because its rest still holds a slash.
        const QString wanted = full(prefix);
        QStringList names;
        QByteArray token;
        // The store answers in pages. Each round takes the names of one page and passes its token
        // on to ask for the next.
        for (;;) {
            S3Request request;
            request.query = {{"list-type", "2"}, {"prefix", listingPrefix(wanted)}};
            if (!token.isEmpty()) request.query.append({"continuation-token", token});
            const S3Response response = send(request);
            if (response.status != 200) fail(QStringLiteral("listing %1").arg(locationOf(prefix)), response);
            for (const QString& key : xmlValues(response.body, QStringLiteral("Key")))
                if (key.startsWith(wanted) && !key.mid(wanted.size()).contains(QLatin1Char('/')))
                    names << key.mid(wanted.size());
            const QStringList next = xmlValues(response.body, QStringLiteral("NextContinuationToken"));
            // Both tests are needed: a page marked as truncated but without a token would
            // otherwise call first() on an empty list.
            if (xmlValues(response.body, QStringLiteral("IsTruncated")).value(0) != QStringLiteral("true") ||
                next.isEmpty())
                break;
            token = next.first().toUtf8();
        }
        // The order is that of the characters, not of numbers: "10" comes before "9".
        names.sort();
        return names;
    }

    void remove(const QString& key) override {
        S3Request request;
        request.method = "DELETE";
        request.key = full(key);
        const S3Response response = send(request);
        // S3 answers 204 for a key that does not exist too, so removing an object twice is no
        // failure.
        if (response.status / 100 != 2) fail(QStringLiteral("removing %1").arg(locationOf(key)), response);
    }

    // Every unfinished upload under prefix that was begun before this publish: its
    // publisher was killed (one still running would lose the manifest's race anyway,
    // and now loses it early, with a clear line).
    QStringList removeAbandonedUploads(const QString& prefix, const QRegularExpression& ours) override {
        S3Request request;
        request.query = {{"uploads", ""}, {"prefix", listingPrefix(full(prefix))}};
        const S3Response response = send(request);
        if (response.status != 200) fail(QStringLiteral("listing the uploads of %1").arg(locationOf(prefix)), response);
        // The three lists are matched by position: the key, id and start time at index i belong to
        // the same upload.
        const QStringList keys = xmlValues(response.body, QStringLiteral("Key"));
        const QStringList ids = xmlValues(response.body, QStringLiteral("UploadId"));
        const QStringList started = xmlValues(response.body, QStringLiteral("Initiated"));
        // Uploads begun after this moment are spared. With abandonedAfter_ at 3600 seconds, one
        // begun 50 minutes ago stays and one begun 70 minutes ago is aborted.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-abandonedAfter_.count());
        QStringList removed;
        for (qsizetype i = 0; i < keys.size() && i < ids.size(); ++i) {
            // The listing was asked for by first segment alone, so the full prefix is tested here.
            // The keys are the store's full ones, and ours is matched against them with prefix_
            // included.
            if (!keys[i].startsWith(full(prefix)) || !ours.match(keys[i]).hasMatch()) continue;
            // An upload the store does not date is left alone: it may be a live one.
            const QDateTime initiated = QDateTime::fromString(started.value(i), Qt::ISODateWithMs);
            // A missing start time reads as an empty string, which parses to an invalid date and
            // lands here too.
            if (!initiated.isValid() || initiated > before) continue;
            // Tidying up after another publish: a store that fails it now fails no release.
            try {
                // The key is passed as listed; full() would put prefix_ in front a second time.
                abort(keys[i], ids[i].toUtf8());
                removed << QStringLiteral("aborted an unfinished upload of s3://%1/%2, left by an interrupted publish")
                               .arg(bucket_, keys[i]);
            } catch (const Failure& error) {
                removed << QStringLiteral(
                               "could not abort an unfinished upload of s3://%1/%2 (ignored; a later publish "
                               "tries again): %3")
                               .arg(bucket_, keys[i], error.message());
            }
        }
        // Lines for the user to read, not keys: uploads that could not be aborted have a line as
        // well.
        return removed;
    }

    // There is no lock to hold: the condition sent with each write settles a race between
    // publishers.
    std::unique_ptr<BucketLock> lockReleases(const std::function<void()>&) override { return nullptr; }

private:
    QString full(const QString& key) const { return prefix_.isEmpty() ? key : prefix_ + QLatin1Char('/') + key; }

    S3Response send(const S3Request& request, const std::function<void()>& tick = {}) const {
        S3Response response;
        runOffLoop(
            cancellation_,
            [&](const std::atomic<bool>& stop) {
                // A copy, because the request is const and stop lives in runOffLoop. The body is
                // not copied with it, so the caller's bytes must stay in place until send()
                // returns.
                S3Request stoppable = request;
                stoppable.stop = &stop;
                response = client_.send(stoppable);
            },
            tick);
        // The pool thread wrote response; reading it here is sound because runOffLoop returns
        // after that job has ended.
        return response;
    }

    // One line for an answer that is not the one hoped for.
    [[noreturn]] void fail(const QString& doing, const S3Response& response) const {
        // The causes a user can mend are tested first, each with its own advice, and the general
        // line comes last. An answer without an error body, as to a HEAD, is described by its
        // status alone, such as "HTTP 403".
        const QByteArray code = response.errorCode();
        const QString detail = code.isEmpty() ? QStringLiteral("HTTP %1").arg(response.status)
                                              : QStringLiteral("HTTP %1 %2: %3")
                                                    .arg(response.status)
                                                    .arg(QString::fromUtf8(code), response.errorMessage());
        if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "InvalidToken" ||
            code == "ExpiredToken")
            throw StateFailure(QStringLiteral("%1 refused the credentials (%2); check AWS_ACCESS_KEY_ID, "
                                              "AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, or the AWS profile's keys")
                                   .arg(client_.describe(), detail));
        if (code == "NoSuchBucket") throw StateFailure(QStringLiteral("no bucket %1").arg(client_.describe()));
        // The status is tested beside the codes because a redirect that answers a HEAD has no body
        // to hold a code. The bucket's region is added when the store names it in a header.
        if (response.status == 301 || code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed")
            throw StateFailure(QStringLiteral("%1 is in another region (%2%3); give it with --region")
                                   .arg(client_.describe(), detail,
                                        response.headers.contains("x-amz-bucket-region")
                                            ? QStringLiteral(", the bucket says ") +
                                                  QString::fromUtf8(response.headers.value("x-amz-bucket-region"))
                                            : QString()));
        throw StateFailure(QStringLiteral("%1 failed: %2").arg(doing, detail));
    }

    static S3Fields conditionOf(const PutRequest& request) {
        // Replacing without an expected tag falls through to If-None-Match: no object was there
        // when the caller looked, so there must still be none.
        if (request.mode == PutMode::replaceIfUnchanged && request.expectedTag)
            return {{"if-match", request.expectedTag->toUtf8()}};
        return {{"if-none-match", "*"}};
    }

    static bool conditionFailed(const S3Response& response, const PutRequest& request) {
        // 404: an If-Match on an object that is gone; 409: another conditional write won.
        return response.status == 412 || response.status == 409 ||
               (response.status == 404 && response.errorCode() == "NoSuchKey" && request.expectedTag);
    }

    S3Fields objectHeaders(const PutRequest& request) const {
        // Always a type: some stores drop a body sent as a form.
        S3Fields headers{{"content-type", request.contentType.isEmpty() ? QByteArray("application/octet-stream")
                                                                        : request.contentType.toUtf8()}};
        // Left out when empty, so the store's own default applies.
        if (!request.cacheControl.isEmpty()) headers.append({"cache-control", request.cacheControl.toUtf8()});
        return headers;
    }

    PutResult putWhole(const QString& key, const QByteArray& bytes, const PutRequest& request) {
        S3Request put;
        put.method = "PUT";
        put.key = full(key);
        // The condition travels in the same request as the bytes, so the store tests and writes in
        // one step. A separate look beforehand would leave a gap for another writer.
        put.headers = objectHeaders(request) + conditionOf(request);
        put.body = bytes.constData();
        put.bodySize = bytes.size();
        // The pool thread adds to this while the tick reads it on the calling thread, hence the
        // atomic. The figure reported is capped at the size, so it cannot pass 100 percent.
        std::atomic<qint64> sent = 0;
        put.sent = &sent;
        const S3Response response = send(put, [&] {
            if (request.progress) request.progress(std::min<qint64>(sent.load(), bytes.size()), bytes.size());
        });
        // Tested ahead of the general failure: losing to another writer is a result for the caller
        // to handle, not an exception.
        if (conditionFailed(response, request)) return PutResult::conditionFailed;
        if (response.status != 200) fail(QStringLiteral("writing %1").arg(locationOf(key)), response);
        return PutResult::written;
    }

    // What the store keeps must be what was sent: its size, and its ETag (the MD5 of the
    // bytes, or of the parts' MD5s) or, where the store's ETag is another digest, the
    // bytes read back.
    void requireStored(const QString& key, qint64 size, const QByteArray& etag, const QString& sent) const {
        S3Request head;
        head.method = "HEAD";
        head.key = full(key);
        const S3Response response = send(head);
        if (response.status != 200) fail(QStringLiteral("checking %1").arg(locationOf(key)), response);
        // A missing or unreadable header gives 0, which fails the comparison for anything but an
        // empty object.
        const qint64 stored = response.headers.value("content-length").toLongLong();
        if (stored != size)
            throw StateFailure(QStringLiteral("%1 holds %2 bytes, not the %3 sent; the manifest was not changed")
                                   .arg(locationOf(key))
                                   .arg(stored)
                                   .arg(size));
        // The usual way out, with no download. A different ETag is not yet an error, since it may
        // be another kind of digest; the bytes decide below.
        if (response.headers.value("etag") == etag) return;
        const QTemporaryDir scratch;
        S3Request get;
        get.key = full(key);
        get.saveTo = scratch.filePath(QStringLiteral("read-back"));
        if (const S3Response back = send(get); back.status != 200)
            fail(QStringLiteral("checking %1").arg(locationOf(key)), back);
        // sent is read again here, so the local file must not have changed since the upload.
        if (!sameFileContents(get.saveTo, sent))
            throw StateFailure(QStringLiteral("%1 holds other bytes than were sent; the manifest was not changed")
                                   .arg(locationOf(key)));
    }

    // Takes the store's full key, unlike the public methods, because removeAbandonedUploads() has
    // it from a listing.
    void abort(const QString& fullKey, const QByteArray& uploadId) const {
        S3Request request;
        request.method = "DELETE";
        request.key = fullKey;
        request.query = {{"uploadId", uploadId}};
        // Not stoppable: it is what an interrupt must still do.
        const S3Response response = client_.send(request);
        // 404 means the upload is already gone, which is what was wanted.
        if (response.status / 100 != 2 && response.status != 404)
            fail(QStringLiteral("aborting the upload of s3://%1/%2").arg(bucket_, fullKey), response);
    }

    PutResult putInParts(const QString& key, QFile& file, const PutRequest& request) {
        const qint64 size = file.size();
        // Both divisions round up. 100 MiB goes as 7 parts, six of 16 MiB and a last one of 4. For
        // 200 GiB, 16 MiB parts would be too many, so the size becomes 21474837 bytes and the
        // count exactly 10000.
        const qint64 partSize = std::max(kPartSize, (size + kMostParts - 1) / kMostParts);
        const int count = int((size + partSize - 1) / partSize);
        S3Request create;
        create.method = "POST";
        create.key = full(key);
        create.query = {{"uploads", ""}};
        // Type and caching are fixed when the upload starts; the parts and the completion do not
        // carry them.
        create.headers = objectHeaders(request);
        const S3Response created = send(create);
        const QByteArray uploadId = xmlValues(created.body, QStringLiteral("UploadId")).value(0).toUtf8();
        // A 200 without an id is a failure too: without the id no part can be sent and nothing can
        // be completed or aborted.
        if (created.status != 200 || uploadId.isEmpty())
            fail(QStringLiteral("starting the upload of %1").arg(locationOf(key)), created);
        // From here the store holds an unfinished upload, so each way out must complete or abort
        // it. An interrupt comes through here as an exception like any other failure.
        try {
            std::vector<Part> parts(static_cast<size_t>(count));
            uploadParts(key, file.fileName(), uploadId, partSize, parts, request);
            QByteArray list = "<CompleteMultipartUpload>";
            QByteArray md5s;
            for (int i = 0; i < count; ++i) {
                // Part numbers start at 1 and must be listed in ascending order, whichever order
                // the parts finished in.
                list += "<Part><PartNumber>" + QByteArray::number(i + 1) + "</PartNumber><ETag>" +
                        parts[size_t(i)].etag + "</ETag></Part>";
                // Skips the opening quote and takes the 32 hex digits, giving 16 raw bytes. Four
                // parts make 64 bytes, whose MD5 followed by "-4" is the ETag expected below.
                // Where part ETags are not MD5s that value may not match, and requireStored() then
                // compares the bytes.
                md5s += QByteArray::fromHex(parts[size_t(i)].etag.mid(1, 32));
            }
            list += "</CompleteMultipartUpload>";
            S3Request complete;
            complete.method = "POST";
            complete.key = full(key);
            complete.query = {{"uploadId", uploadId}};
            // The condition belongs to the completion, not the start: the object appears under its
            // key at this step, so this is where two publishers meet.
            complete.headers = S3Fields{{"content-type", "application/xml"}} + conditionOf(request);
            complete.body = list.constData();
            complete.bodySize = list.size();
            const S3Response completed = send(complete);
            if (conditionFailed(completed, request)) {
                abort(full(key), uploadId);
                return PutResult::conditionFailed;
            }
            // A failure can come as 200 with an error for a body.
            if (completed.status != 200 || !completed.errorCode().isEmpty())
                fail(QStringLiteral("completing the upload of %1").arg(locationOf(key)), completed);
            // The object is already in place by now; if this check throws, nothing here removes
            // it.
            requireStored(
                key, size,
                quoted(digestOf(EVP_md5(), md5s.constData(), md5s.size()).toHex() + '-' + QByteArray::number(count)),
                file.fileName());
            return PutResult::written;
        } catch (...) {
            try {
                // A failure to abort is swallowed so that the first error, the one that explains
                // what happened, is what the caller sees.
                abort(full(key), uploadId);
            } catch (const Failure&) {
                // The next publish aborts it.
            }
            throw;
        }
    }

    // Parts go up kPartsAtOnce at a time; each is sent with its SHA-256 (the store
    // refuses a body that does not match) and its ETag must be the part's MD5 where the
    // store makes ETags so.
    void uploadParts(const QString& key, const QString& path, const QByteArray& uploadId, qint64 partSize,
                     std::vector<Part>& parts, const PutRequest& request) {
        const qint64 size = QFileInfo(path).size();
        // Hands out the parts: next++ gives each index to one worker, so none is sent by two. It
        // may end above the count, as each worker draws once more to learn that nothing is left.
        std::atomic<int> next = 0;
        // Bytes on their way out; a part sent again counts again, so the figure is capped.
        std::atomic<qint64> going = 0;
        runOffLoop(
            cancellation_,
            [&](const std::atomic<bool>& stop) {
                std::mutex mutex;
                std::exception_ptr firstError;
                // Set by the first worker to fail, so that the others take no further part. One
                // already being sent runs to its end, since the request is given stop but not
                // quit.
                std::atomic<bool> quit = false;
                const auto worker = [&] {
                    // Each worker opens the file for itself: seek and read share one position per
                    // QFile, and a common one would mix up the parts.
                    QFile file(path);
                    QByteArray buffer;
                    try {
                        if (!file.open(QIODevice::ReadOnly))
                            throw StateFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
                        for (int i = next++; i < int(parts.size()) && !quit && !stop; i = next++) {
                            const qint64 offset = qint64(i) * partSize;
                            // The last part is what remains: of 100 MiB, index 6 starts at 96 MiB
                            // and has 4 MiB.
                            const qint64 length = std::min(partSize, size - offset);
                            buffer.resize(length);
                            if (!file.seek(offset) || file.read(buffer.data(), length) != length)
                                throw StateFailure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
                            const QByteArray md5 = digestOf(EVP_md5(), buffer.constData(), length).toHex();
                            S3Request put;
                            put.method = "PUT";
                            put.key = full(key);
                            put.query = {{"partNumber", QByteArray::number(i + 1)}, {"uploadId", uploadId}};
                            put.headers = {{"content-type", "application/octet-stream"}};
                            put.body = buffer.constData();
                            put.bodySize = length;
                            put.stop = &stop;
                            put.sent = &going;
                            // Calls the client directly, as this is already a pool thread and
                            // send() would turn the event loop here. Up to four calls run at once
                            // on the same client_, so its send() must allow that.
                            const S3Response response = client_.send(put);
                            if (response.status == 404)
                                throw StateFailure(
                                    QStringLiteral("the upload of %1 was aborted by another publish; nothing changed")
                                        .arg(locationOf(key)));
                            if (response.status != 200)
                                fail(QStringLiteral("writing part %1 of %2").arg(i + 1).arg(locationOf(key)), response);
                            const QByteArray etag = response.headers.value("etag");
                            // Under KMS encryption the ETag is no MD5; the SHA-256 the store
                            // checked the body against still binds the part.
                            const bool kms =
                                response.headers.value("x-amz-server-side-encryption").startsWith("aws:kms");
                            if (!kms && etag != quoted(md5))
                                throw StateFailure(
                                    QStringLiteral("part %1 of %2 was stored with other bytes (ETag %3, sent MD5 %4)")
                                        .arg(i + 1)
                                        .arg(locationOf(key), QString::fromUtf8(etag), QString::fromUtf8(md5)));
                            // Needs no lock: the vector has its full size beforehand, each worker
                            // writes its own index, and the ETags are read after all workers have
                            // ended.
                            parts[size_t(i)].etag = etag;
                        }
                    } catch (...) {
                        const std::lock_guard lock(mutex);
                        // The first error is kept. Later ones are often just its consequences and
                        // are dropped.
                        if (!firstError) firstError = std::current_exception();
                        quit = true;
                    }
                };
                std::vector<PoolJob> workers;
                for (int i = 0; i < kPartsAtOnce; ++i) workers.emplace_back(worker);
                // All workers are waited for before anything is thrown, because they refer to the
                // locals of this function.
                for (PoolJob& job : workers) job.wait();
                if (firstError) std::rethrow_exception(firstError);
                // Stopped workers leave their loop without an error and some parts without an
                // ETag. Throwing here keeps putInParts() from completing such an upload.
                if (stop) throw CancelledFailure();
            },
            [&] {
                // Runs on the calling thread, so the progress callback need not cope with the
                // workers' threads.
                if (request.progress) request.progress(std::min(going.load(), size), size);
            });
    }

    S3Client client_;
    QString bucket_;
    QString prefix_;
    // Not owned and may be null; when set, it must outlive the bucket.
    const Cancellation* cancellation_;
    std::chrono::seconds abandonedAfter_;
    // Key to local path, filled by localFile(), which is const, hence mutable. It has no lock, so
    // localFile() must not be called from two threads at once.
    mutable std::map<QString, QString> downloaded_;
};

}  // namespace

std::unique_ptr<Bucket> openS3Bucket(const QString& where, const BucketOptions& options) {
    // s3://BUCKET[/PREFIX]: a bucket name as the protocol allows it, a prefix of plain
    // segments (no empty, "." or ".." one, which keys would not round-trip through URLs).
    static const QRegularExpression form(QStringLiteral("^s3://([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(/.*)?$"));
    const QRegularExpressionMatch match = form.match(where);
    // "/app/" becomes "app". All slashes at the end are dropped but just one at the start, so
    // "//app" keeps an empty first segment and is refused below. Without a match this is empty,
    // and the test below throws.
    QString prefix = match.captured(2);
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    if (prefix.startsWith(QLatin1Char('/'))) prefix.remove(0, 1);
    const QStringList segments = prefix.split(QLatin1Char('/'));
    // An empty prefix is let through first, because splitting an empty string gives one empty
    // segment, which would be refused.
    if (!match.hasMatch() ||
        (!prefix.isEmpty() && (segments.contains(QString()) || segments.contains(QStringLiteral(".")) ||
                               segments.contains(QStringLiteral("..")))))
        throw StateFailure(
            QStringLiteral("--bucket %1 is not s3://BUCKET[/PREFIX] with a valid bucket name").arg(where));
    // The first one that is not empty wins: the option, AWS_REGION, AWS_DEFAULT_REGION, the
    // profile's region, then us-east-1.
    QString region = options.region;
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"})
        if (region.isEmpty()) region = qEnvironmentVariable(name);
    if (region.isEmpty()) region = profileRegion().value_or(QStringLiteral("us-east-1"));
    return std::make_unique<S3Bucket>(match.captured(1), prefix, S3Address{match.captured(1), options.endpoint, region},
                                      options);
}

}  // namespace vantle::publish
