// A bucket that is a local folder (served as it is by a static HTTPS server). Objects are
// moved into place whole: a new one by link(2), which fails rather than replace; a
// replaced one by rename(2) over it. Conditions are checked under a lock on the object's
// folder, which every publisher of this tool takes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cerrno>
#include <functional>

#include "publish/bucket.h"
#include "publish/bucket_kinds_p.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/sha256.h"

namespace vantle::publish {
namespace {

const QString kStagingPrefix = QStringLiteral(".publish-");

QString tagOf(const QByteArray& bytes) {
    Sha256 digest;
    digest.update(bytes.constData(), size_t(bytes.size()));
    return digest.finishHex();
}

// An exclusive lock on a folder, held for the value's life.
class FolderLock : public BucketLock {
public:
    explicit FolderLock(const QString& folder, const std::function<void()>& onWait = {})
        : fd_(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0 && onWait && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (fd_ >= 0 && onWait) onWait();
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw StateFailure(QStringLiteral("cannot lock %1").arg(folder));
    }
    ~FolderLock() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// A staging folder beside the object's final place (so the move is one rename), locked
// for as long as this publisher holds it, so a later publisher can tell one left by a
// killed run (unlocked) from a running one.
class StagingFolder : public StagedObject {
public:
    StagingFolder(const QString& folder, const QString& name)
        : dir_(folder + QLatin1Char('/') + kStagingPrefix + QStringLiteral("XXXXXX")), name_(name) {
        if (!dir_.isValid()) throw StateFailure(QStringLiteral("cannot write into %1").arg(folder));
        lock_ = ::open(QFile::encodeName(dir_.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0)
            throw StateFailure(QStringLiteral("cannot lock %1").arg(dir_.path()));
    }
    ~StagingFolder() override {
        dir_.remove();
        if (lock_ >= 0) ::close(lock_);
    }
    QString path() const override { return dir_.path() + QLatin1Char('/') + name_; }

private:
    QTemporaryDir dir_;
    QString name_;
    int lock_ = -1;
};

class FolderBucket : public Bucket {
public:
    explicit FolderBucket(QString folder) : folder_(std::move(folder)) {}

    QString location() const override { return folder_; }
    QString locationOf(const QString& key) const override { return folder_ + QLatin1Char('/') + key; }

    void requireExists() const override {
        if (!QFileInfo(folder_).isDir()) throw StateFailure(QStringLiteral("no bucket folder at %1").arg(folder_));
    }

    void requireWritable(const QString& prefix) override {
        const QString folder = locationOf(prefix);
        if (!QDir().mkpath(folder) || !QFileInfo(folder).isWritable())
            throw StateFailure(QStringLiteral("cannot write into %1").arg(folder));
    }

    std::optional<StoredObject> read(const QString& key) const override {
        QFile file(locationOf(key));
        if (!file.exists()) return std::nullopt;
        if (!file.open(QIODevice::ReadOnly))
            throw StateFailure(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        StoredObject object{file.readAll(), {}, file.fileTime(QFileDevice::FileModificationTime)};
        object.tag = tagOf(object.bytes);
        return object;
    }

    bool exists(const QString& key) const override { return QFileInfo::exists(locationOf(key)); }

    std::optional<QDateTime> lastModified(const QString& key) const override {
        const QFileInfo info(locationOf(key));
        if (!info.exists()) return std::nullopt;
        return info.lastModified();
    }

    QString localFile(const QString& key, const QString&) const override { return locationOf(key); }

    std::unique_ptr<StagedObject> stage(const QString& key) override {
        const QFileInfo final(locationOf(key));
        return std::make_unique<StagingFolder>(final.path(), final.fileName());
    }

    PutResult put(const QString& key, StagedObject& staged, const PutRequest& request) override {
        const QString path = locationOf(key);
        const QByteArray from = QFile::encodeName(staged.path()), to = QFile::encodeName(path);
        if (request.mode == PutMode::createOnly) {
            if (::link(from.constData(), to.constData()) == 0) return PutResult::written;
            if (errno == EEXIST) return PutResult::conditionFailed;
            throw StateFailure(QStringLiteral("cannot move the archive into %1").arg(path));
        }
        const FolderLock lock(QFileInfo(path).path());
        if (!unchanged(key, request)) return PutResult::conditionFailed;
        if (std::rename(from.constData(), to.constData()) != 0)
            throw StateFailure(QStringLiteral("cannot move the archive into %1").arg(path));
        return PutResult::written;
    }

    PutResult put(const QString& key, const QByteArray& bytes, const PutRequest& request) override {
        const QString path = locationOf(key);
        const FolderLock lock(QFileInfo(path).path());
        if (request.mode == PutMode::createOnly ? exists(key) : !unchanged(key, request))
            return PutResult::conditionFailed;
        // Written beside the object and renamed over it: readers see the old bytes or the new.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw StateFailure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return PutResult::written;
    }

    QStringList list(const QString& prefix) const override {
        return QDir(locationOf(prefix)).entryList(QDir::Files, QDir::Name);
    }

    void remove(const QString& key) override {
        if (!QFile::remove(locationOf(key)))
            throw StateFailure(QStringLiteral("cannot remove %1").arg(locationOf(key)));
    }

    // Staging folders whose publisher is gone (no one holds their lock): a run killed hard.
    // A folder's staging is locked by its live publisher, whatever its platform or age.
    QStringList removeAbandonedUploads(const QString& prefix, const QRegularExpression&) override {
        const QString folder = locationOf(prefix);
        QStringList removed;
        const QStringList names = QDir(folder).entryList({kStagingPrefix + QLatin1Char('*')},
                                                         QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const QString path = folder + QLatin1Char('/') + name;
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                try {
                    removeTree(path);
                    removed << QStringLiteral("removed %1, left by an interrupted publish").arg(path);
                } catch (const Failure&) {
                }
            }
            ::close(fd);
        }
        return removed;
    }

    // On the bucket folder itself; a manifest's write locks the folder it is in.
    std::unique_ptr<BucketLock> lockReleases(const std::function<void()>& onWait) override {
        return std::make_unique<FolderLock>(
            folder_, onWait ? onWait : [] {});
    }

private:
    // Whether the object is still the one the request's tag names (absent: still missing).
    bool unchanged(const QString& key, const PutRequest& request) const {
        const std::optional<StoredObject> current = read(key);
        if (!current) return !request.expectedTag;
        return request.expectedTag && *request.expectedTag == current->tag;
    }

    QString folder_;
};

}  // namespace

std::unique_ptr<Bucket> openFolderBucket(const QString& folder) { return std::make_unique<FolderBucket>(folder); }

}  // namespace vantle::publish
