#include "installer/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QFile>
#include <chrono>

#include "installer/install_root.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/process.h"
#include "shared/runtime_paths.h"

namespace vantle {
namespace {

std::optional<qint64> recordedHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    bool ok = false;
    const qint64 pid = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong(&ok) : 0;
    if (!ok || pid <= 0) return std::nullopt;
    return pid;
}

// Close-on-exec: only the children run to completion get it back (see process.h); the
// launched app must never hold a lock.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;

QCoro::Task<std::unique_ptr<InstallLock>> lockFile(QString path, int fd, const Cancellation& cancellation,
                                                   std::function<void(std::optional<qint64>)> onWait) {
    bool told = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            ::close(fd);
            errno = error;
            throwErrno(QStringLiteral("cannot lock"), path);
        }
        if (!told && onWait) onWait(recordedHolder(fd));
        told = true;
        co_await QCoro::sleepFor(std::chrono::milliseconds(250));
        if (cancellation.requested()) {
            ::close(fd);
            cancellation.check();
        }
    }
    co_return std::make_unique<InstallLock>(fd);
}

}  // namespace

InstallLock::InstallLock(int fd) : fd_(fd) {
    // Who holds it, for a waiting installer's log only: a failure to write it (a lock
    // file another user made and only they may write) changes nothing.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    (void)(::ftruncate(fd_, 0) == 0 && writeAll(fd_, pid.constData(), pid.size()));
    addDescriptorForChildren(fd_);
}

InstallLock::~InstallLock() {
    removeDescriptorForChildren(fd_);
    ::close(fd_);
}

QCoro::Task<std::unique_ptr<InstallLock>> acquireInstallLock(const Cancellation& cancellation,
                                                             std::function<void(std::optional<qint64>)> onWait) {
    const QString path = resolveInstallLockPath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | kOpenFlags, 0600);
    if (fd < 0) throwErrno(QStringLiteral("cannot open the install lock"), path);
    co_return co_await lockFile(path, fd, cancellation, std::move(onWait));
}

QString installRootLockPath(const QString& root) { return root + QStringLiteral("/.vantle-install.lock"); }

QCoro::Task<std::unique_ptr<InstallLock>> acquireInstallRootLock(QString root, const Cancellation& cancellation,
                                                                 std::function<void(std::optional<qint64>)> onWait) {
    const QString path = installRootLockPath(root);
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0644);
    if (fd >= 0) {
        shareWithRootGroup(root, fd, /*folder=*/false);
    } else {
        const int createError = errno;
        fd = ::open(name.constData(), O_RDWR | kOpenFlags);
        // One another user made and only they may write: a lock needs no more than reading.
        if (fd < 0 && errno == EACCES) fd = ::open(name.constData(), O_RDONLY | kOpenFlags);
        // A root this user cannot change needs no guard against them.
        if (fd < 0 && errno == ENOENT && (createError == EACCES || createError == EPERM || createError == EROFS))
            co_return std::unique_ptr<InstallLock>();
    }
    if (fd < 0) throwErrno(QStringLiteral("cannot open the install lock"), path);
    co_return co_await lockFile(path, fd, cancellation, std::move(onWait));
}

}  // namespace vantle
