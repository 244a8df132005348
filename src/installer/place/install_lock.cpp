#include "place/install_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "root/install_root.h"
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

// Who holds the lock on fd: on Linux as the kernel says, else as the file records (a root
// lock file records only its maker's pid, so there it may be absent or old).
std::optional<qint64> holderOf(int fd) {
#ifdef __linux__
    struct stat info {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::fstat(fd, &info) == 0 && locks.open(QIODevice::ReadOnly)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"
        const QByteArray inode = ':' + QByteArray::number(qulonglong(info.st_ino));
        for (const QByteArray& line : locks.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[5].endsWith(inode))
                if (const qint64 pid = fields[4].toLongLong(); pid > 0) return pid;
        }
    }
#endif
    return recordedHolder(fd);
}

// Close-on-exec: only the children run to completion get it back (see process.h); the
// launched app must never hold a lock.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;

// "10분", "90초".
QString spanText(std::chrono::seconds span) {
    return span.count() % 60 == 0 ? QStringLiteral("%1분").arg(span.count() / 60)
                                  : QStringLiteral("%1초").arg(span.count());
}

QCoro::Task<std::unique_ptr<InstallLock>> lockFile(QString path, int fd, bool recordHolder,
                                                   const Cancellation& cancellation,
                                                   std::function<void(std::optional<qint64>)> onWait,
                                                   std::optional<std::chrono::seconds> bound) {
    bool told = false;
    const auto started = std::chrono::steady_clock::now();
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            ::close(fd);
            errno = error;
            throwErrno(QStringLiteral("cannot lock"), path);
        }
        if (!told && onWait) onWait(holderOf(fd));
        told = true;
        if (bound && std::chrono::steady_clock::now() - started > *bound) {
            const std::optional<qint64> holder = holderOf(fd);
            ::close(fd);
            throw StateFailure(
                QStringLiteral("다른 설치가 %1 을 %2 넘게 잠그고 있음 (pid %3) — 그 설치가 끝난 뒤 다시 시도하세요")
                    .arg(QFileInfo(path).path(), spanText(*bound))
                    .arg(holder ? QString::number(*holder) : QStringLiteral("?")),
                FailureCode::installRootBusy);
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(250));
        if (cancellation.requested()) {
            ::close(fd);
            cancellation.check();
        }
    }
    co_return std::make_unique<InstallLock>(fd, recordHolder);
}

[[noreturn]] void refuseLockFile(const QString& path, const QString& why, int fd) {
    ::close(fd);
    throw StateFailure(QStringLiteral("설치 위치의 잠금 파일을 믿을 수 없음 (%1): %2").arg(why, path),
                       FailureCode::lockFileUntrusted);
}

// Whether the user uid belongs to group gid (as its primary group or a member).
bool userInGroup(uid_t uid, gid_t gid) {
    const passwd* user = ::getpwuid(uid);
    if (!user) return false;
    if (user->pw_gid == gid) return true;
#ifdef __APPLE__
    using GroupId = int;  // macOS declares the list as int
#else
    using GroupId = gid_t;
#endif
    int count = 256;
    std::vector<GroupId> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, GroupId(user->pw_gid), groups.data(), &count) < 0) return false;
    groups.resize(std::size_t(count));
    return std::find(groups.begin(), groups.end(), GroupId(gid)) != groups.end();
}

// An existing root lock file is used only when it is what a run of ours made: a plain
// file with no other name (a hard link would make this run lock, and a maker write, a file
// of someone else's), owned by this user, the root's owner or a member of the root's group,
// and open to nobody else (0600, or 0660 where the root's group shares it): a lock anyone
// may open, anyone may hold, and so keep every install waiting.
void requireOurKindOfLockFile(const QString& root, const QString& path, int fd) {
    struct stat info {
    }, rootInfo{};
    if (::fstat(fd, &info) != 0 || ::stat(QFile::encodeName(root).constData(), &rootInfo) != 0)
        refuseLockFile(path, QString::fromLocal8Bit(std::strerror(errno)), fd);
    if (!S_ISREG(info.st_mode)) refuseLockFile(path, QStringLiteral("일반 파일이 아님"), fd);
    if (info.st_nlink != 1) refuseLockFile(path, QStringLiteral("다른 이름으로도 연결된 파일"), fd);
    if (const mode_t mode = info.st_mode & 07777; mode != 0600 && mode != 0660)
        refuseLockFile(path, QStringLiteral("권한 %1 (0600 이나 0660 이어야 함)").arg(mode, 4, 8, QLatin1Char('0')),
                       fd);
    if (info.st_uid != ::geteuid() && info.st_uid != rootInfo.st_uid && !userInGroup(info.st_uid, rootInfo.st_gid))
        refuseLockFile(path, QStringLiteral("소유자 uid %1 이 설치 위치의 그룹 밖").arg(info.st_uid), fd);
}

}  // namespace

InstallLock::InstallLock(int fd, bool recordHolder) : fd_(fd) {
    // Who holds it, for a waiting installer's log only; written only into a file this run
    // owns (the user's own lock, or a root lock file it just made).
    if (recordHolder) {
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        (void)(::ftruncate(fd_, 0) == 0 && writeAll(fd_, pid.constData(), pid.size()));
    }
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
    co_return co_await lockFile(path, fd, /*recordHolder=*/true, cancellation, std::move(onWait), std::nullopt);
}

QString installRootLockPath(const QString& root) { return root + QStringLiteral("/.vantle-install.lock"); }

QCoro::Task<std::unique_ptr<InstallLock>> acquireInstallRootLock(QString root, const Cancellation& cancellation,
                                                                 std::function<void(std::optional<qint64>)> onWait,
                                                                 std::chrono::seconds waitBound) {
    const QString path = installRootLockPath(root);
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600);
    const bool made = fd >= 0;
    if (made) {
        // The root's group may lock it too (a second administrator); nobody else may even
        // read it, so no other user can hold it.
        shareWithRootGroup(root, fd, /*folder=*/false);
        struct stat info {};
        if (::fstat(fd, &info) == 0) (void)::fchmod(fd, (info.st_mode & S_IRWXG) ? 0660 : 0600);
    } else {
        const int createError = errno;
        // Read-only: a lock needs no more, and this run writes no file it did not make.
        // Never blocks on a pipe planted in its place.
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | kOpenFlags);
        // A root this user cannot change needs no guard against them.
        if (fd < 0 && errno == ENOENT && (createError == EACCES || createError == EPERM || createError == EROFS))
            co_return std::unique_ptr<InstallLock>();
        if (fd >= 0) requireOurKindOfLockFile(root, path, fd);
    }
    if (fd < 0) throwErrno(QStringLiteral("cannot open the install lock"), path);
    co_return co_await lockFile(path, fd, /*recordHolder=*/made, cancellation, std::move(onWait), waitBound);
}

}  // namespace vantle
