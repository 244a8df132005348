/*
 * Prepares the install root, shares entries with its group and manages the staging folders inside
 * it. Whether anything is shared depends on one test, sharedRoot: the root's group-write bit, read
 * afresh on each call. StagingDir makes a private folder, holds it by descriptor and removes it
 * when destroyed, unless release has handed its path on. Folders left by earlier runs are found by
 * name, and only those that mayClearLeftover accepts are removed.
 */
#include "root/install_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <utility>

#include "release/archive_entries.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"

namespace vantle {
namespace {

// Follows links, so a root that is a link is judged by the folder it leads to. Any failure gives
// nullopt.
std::optional<struct stat> statOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

// The root's group and the group's access for one open entry.
void shareEntry(const struct stat& root, int fd, bool folder) {
    (void)::fchown(fd, uid_t(-1), root.st_gid);
    // The mode is read after the group change, since fchown may clear set-id bits. Bits are only
    // added: a file at 0644 becomes 0664, a folder at 0755 becomes 0775.
    struct stat info {};
    if (::fstat(fd, &info) == 0) (void)::fchmod(fd, (info.st_mode & 07777) | (folder ? S_IRWXG : S_IRGRP | S_IWGRP));
}

// The root's status when it is group-writable, the one case where entries are shared.
std::optional<struct stat> sharedRoot(const QString& root) {
    const std::optional<struct stat> info = statOf(root);
    if (!info || !(info->st_mode & S_IWGRP)) return std::nullopt;
    return info;
}

}  // namespace

void requireWritableInstallRoot(const QString& root) {
    // The root itself, or the nearest folder above it that exists (it would be created there).
    const QString existing = nearestExistingFolder(root);
    // Making an entry in a folder needs both write and search permission on it.
    if (::access(QFile::encodeName(existing).constData(), W_OK | X_OK) == 0) return;
    throw StateFailure(QStringLiteral("관리자 계정이 필요함: %1 에 설치할 권한이 없음 (%2)")
                           .arg(root, QString::fromLocal8Bit(std::strerror(errno))),
                       FailureCode::installRootNotWritable);
}

void createInstallRoot(const QString& root) {
    // A root that already exists keeps its mode and group.
    if (QFileInfo(root).isDir()) return;
    const QString parent = QFileInfo(root).path();
    if (!QDir().mkpath(parent)) throw FileSystemFailure(QStringLiteral("cannot create folder"), parent);
    const QByteArray name = QFile::encodeName(root);
    // Another process may make the root after the check above, so EEXIST is no failure here.
    if (::mkdir(name.constData(), 0755) != 0 && errno != EEXIST)
        throwErrno(QStringLiteral("cannot create folder"), root);
    const std::optional<struct stat> above = statOf(parent);
    if (!above || !(above->st_mode & S_IWGRP)) return;
    // Group and mode are set through a descriptor opened without following links, so a link put at
    // this name is not followed. If the open fails, the root simply stays unshared.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The parent's group, as macOS gives it anyway; then its write bit, which the umask took.
    (void)::fchown(fd, uid_t(-1), above->st_gid);
    (void)::fchmod(fd, 0775);
    ::close(fd);
}

void shareWithRootGroup(const QString& root, int fd, bool folder) {
    if (const std::optional<struct stat> shared = sharedRoot(root)) shareEntry(*shared, fd, folder);
}

int shareTreeWithRootGroup(const QString& root, const QString& tree) {
    const std::optional<struct stat> shared = sharedRoot(root);
    int folders = 0;
    if (shared)
        forEachFolder(QFile::encodeName(tree), [&shared, &folders](int fd) {
            shareEntry(*shared, fd, /*folder=*/true);
            // Counts folders visited: shareEntry does not report whether its changes took effect.
            ++folders;
        });
    return folders;
}

// Must stay equal to the folder bits that shareEntry adds.
mode_t sharedFolderBits(const QString& root) { return sharedRoot(root) ? S_IRWXG : 0; }

StagingDir::StagingDir(const QString& root, const QString& appId, std::int64_t epochMillis)
    : path_(root + QStringLiteral("/.") + appId + QStringLiteral("-staging-") + QString::number(epochMillis)) {
    const QByteArray name = QFile::encodeName(path_);
    // Unlike in createInstallRoot, EEXIST is a failure here: a folder already at this name may
    // hold someone else's entries.
    if (::mkdir(name.constData(), 0700) != 0) throwErrno(QStringLiteral("cannot create folder"), path_);
    fd_ = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand.
        if (fd_ >= 0) ::close(fd_);
        throw FileSystemFailure(QStringLiteral("the staging folder was replaced while it was made"), path_);
    }
    // What the root passes on to new entries (a default access list) stops here: nothing
    // staged inherits it, on either road.
    removeAccessList(fd_);
}

StagingDir::~StagingDir() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.isEmpty()) safeDeleteDir(path_);
}

QString StagingDir::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The emptied path_ is what tells the destructor to remove nothing. After this fd() is -1 and
    // requireInPlace throws.
    return std::exchange(path_, QString());
}

void StagingDir::requireInPlace() const {
    struct stat named {
    }, held{};
    // lstat looks at the name itself, so even a link leading to the held folder is refused. Device
    // and inode together identify the folder, and while it is held open its inode number cannot be
    // reused.
    if (::lstat(QFile::encodeName(path_).constData(), &named) != 0 || ::fstat(fd_, &held) != 0 ||
        !S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        throw FileSystemFailure(QStringLiteral("the staging folder was moved or replaced during the run"), path_);
}

bool mayClearLeftover(const QString& root, const QString& entry) {
    struct stat rootInfo {
    }, info{};
    // If either status cannot be read, the answer is no and the entry stays.
    if (::stat(QFile::encodeName(root).constData(), &rootInfo) != 0 ||
        ::lstat(QFile::encodeName(entry).constData(), &info) != 0)
        return false;
    return info.st_uid == ::geteuid() || info.st_uid == rootInfo.st_uid;
}

QStringList leftoverStaging(const QString& root, const QString& appId) {
    // The id is escaped so that a dot in it matches only a dot. Thirteen digits cover millisecond
    // times from 2001 to 2286.
    const QRegularExpression pattern(QStringLiteral("^\\.%1-staging-\\d{13}$").arg(QRegularExpression::escape(appId)));
    QStringList found;
    for (const QString& name :
         QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (pattern.match(name).hasMatch()) found << root + QLatin1Char('/') + name;
    return found;
}

void removeLeftoverStaging(const QString& root, const QString& appId) {
    QStringList ours;
    for (const QString& path : leftoverStaging(root, appId)) {
        if (mayClearLeftover(root, path))
            ours << path;
        else
            log(QStringLiteral("[staging] 다른 사용자의 임시 폴더 — 건너뜀 (%1)").arg(path));
    }
    removeLeftovers(ours, QStringLiteral("[staging] 이전 실행이 남긴 임시 폴더 제거 → "),
                    QStringLiteral("[staging] 제거 실패 (무시)"));
}

}  // namespace vantle
