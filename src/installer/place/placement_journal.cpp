/*
 * Keeps one JSON record of a bundle placement in the install root, so that a run cut short can be
 * finished or undone by inode number. Writing fills a sibling file and renames it over the record;
 * clearing unlinks it. Recovery checks the record's kind, size and owner, parses it, tests its
 * names against the app id, and only then compares the recorded inodes with what the root holds
 * now. It clears the record last, so a failure before that leaves it for another try.
 */
#include "place/placement_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"

namespace vantle {
namespace {

constexpr qint64 kLongestIntent = 64 * 1024;  // a few names; anything longer is not ours

// Write, clear and recover must agree on this name. App id demo gives .demo-placement.json, one
// record per app id, which a newer write replaces.
QByteArray intentName(const QString& appId) {
    return QFile::encodeName(QLatin1Char('.') + appId + QStringLiteral("-placement.json"));
}

// Keeps the root open so that openat, renameat and unlinkat act on the same directory throughout.
// A copy would close the descriptor twice.
struct Folder {
    int fd = -1;
    explicit Folder(const QString& path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd < 0) throwErrno(QStringLiteral("cannot open the folder"), path);
    }
    ~Folder() { ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// The inode of a folder directly in the root, not through a link.
std::optional<std::uint64_t> folderInode(int root, const QString& name) {
    struct stat status {};
    // A file or link under the name gives nullopt, as a missing entry does. If recoverPlacement
    // then renames a folder onto it, the rename fails and is logged.
    if (::fstatat(root, QFile::encodeName(name).constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode))
        return std::nullopt;
    return std::uint64_t(status.st_ino);
}

// A plain name of the root's own, or (for staged) "<staging>/<bundle>".
bool plainName(const QString& name) {
    // A NUL would cut the name short in the C calls, so the name checked would not be the one
    // acted on.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QStringLiteral(".") &&
           name != QStringLiteral("..") && !name.contains(QChar(0));
}

// Why the intent is not one this run may act on; empty when it is.
QString refusalOf(const PlacementIntent& intent, const QString& appId) {
    const QRegularExpression staging(QStringLiteral("^\\.%1-staging-\\d{13}$").arg(QRegularExpression::escape(appId)));
    // The destination is checked first because the next two tests are built from it. For app id
    // demo and Demo.app they want backup Demo.app_bak_1700000000000, run
    // .demo-staging-1700000000000, and staged equal to that run, a slash and Demo.app.
    if (!plainName(intent.destination) || !intent.destination.endsWith(QStringLiteral(".app")) ||
        intent.destination.startsWith(QLatin1Char('.')))
        return QStringLiteral("destination");
    const QRegularExpression backup(
        QStringLiteral("^%1_bak_\\d{13}$").arg(QRegularExpression::escape(intent.destination)));
    if (!backup.match(intent.backup).hasMatch()) return QStringLiteral("backup");
    if (!staging.match(intent.run).hasMatch() || intent.staged != intent.run + QLatin1Char('/') + intent.destination)
        return QStringLiteral("staged");
    if (intent.version.isEmpty() || intent.stagedFolder == 0) return QStringLiteral("version");
    return {};
}

// Sets why on failure and leaves it alone on success, so the caller must pass it in empty. Missing
// text fields come back empty and are turned down by refusalOf.
PlacementIntent parseIntent(const QByteArray& bytes, QString* why) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    PlacementIntent intent;
    if (!document.isObject()) {
        *why = QStringLiteral("JSON: ") + error.errorString();
        return intent;
    }
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("format")).toInt() != 1) {
        *why = QStringLiteral("format");
        return intent;
    }
    intent.run = object.value(QStringLiteral("run")).toString();
    intent.version = object.value(QStringLiteral("version")).toString();
    intent.staged = object.value(QStringLiteral("staged")).toString();
    intent.destination = object.value(QStringLiteral("destination")).toString();
    intent.backup = object.value(QStringLiteral("backup")).toString();
    // Inode numbers as decimal text: JSON numbers lose digits past 2^53.
    bool ok = false;
    intent.stagedFolder = object.value(QStringLiteral("stagedFolder")).toString().toULongLong(&ok);
    if (!ok) *why = QStringLiteral("stagedFolder");
    if (object.contains(QStringLiteral("replacedFolder"))) {
        // Reuses ok but can only add a reason, so a bad stagedFolder is still refused when this
        // number parses.
        intent.replacedFolder = object.value(QStringLiteral("replacedFolder")).toString().toULongLong(&ok);
        if (!ok) *why = QStringLiteral("replacedFolder");
    }
    return intent;
}

}  // namespace

void writePlacementIntent(const QString& root, const QString& appId, const PlacementIntent& intent) {
    QJsonObject object{{QStringLiteral("format"), 1},
                       {QStringLiteral("run"), intent.run},
                       {QStringLiteral("version"), intent.version},
                       {QStringLiteral("staged"), intent.staged},
                       {QStringLiteral("destination"), intent.destination},
                       {QStringLiteral("backup"), intent.backup},
                       {QStringLiteral("stagedFolder"), QString::number(intent.stagedFolder)}};
    if (intent.replacedFolder) object.insert(QStringLiteral("replacedFolder"), QString::number(*intent.replacedFolder));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    const Folder folder(root);
    const QByteArray name = intentName(appId), fresh = name + ".new";
    const QString shown = root + QLatin1Char('/') + QFile::decodeName(name);
    // Whatever lies under the fresh name may be another user's: it is removed, never written through.
    if (::unlinkat(folder.fd, fresh.constData(), 0) != 0 && errno != ENOENT)
        throwErrno(QStringLiteral("cannot remove"), shown + QStringLiteral(".new"));
    // O_EXCL makes the open fail if the name is recreated after the unlink, so the bytes go only
    // into a file made here.
    const int fd = ::openat(folder.fd, fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno(QStringLiteral("cannot create"), shown + QStringLiteral(".new"));
    // The contents reach the drive before the rename; in the other order a power cut could leave
    // the real name on an incomplete file.
    bool ok = writeAll(fd, bytes.constData(), bytes.size()) && flushToDrive(fd);
    const int error = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::renameat(folder.fd, fresh.constData(), folder.fd, name.constData()) != 0) {
        const int failed = ok ? errno : error;
        ::unlinkat(folder.fd, fresh.constData(), 0);
        errno = failed;
        throwErrno(QStringLiteral("cannot write"), shown);
    }
    flushFolder(folder.fd, root);
}

void clearPlacementIntent(const QString& root, const QString& appId) {
    const Folder folder(root);
    if (::unlinkat(folder.fd, intentName(appId).constData(), 0) != 0) {
        if (errno == ENOENT) return;
        throwErrno(QStringLiteral("cannot remove"), root + QLatin1Char('/') + QFile::decodeName(intentName(appId)));
    }
    flushFolder(folder.fd, root);
}

void recoverPlacement(const QString& root, const QString& appId) {
    const QString shown = root + QLatin1Char('/') + QFile::decodeName(intentName(appId));
    try {
        const Folder folder(root);
        // O_NONBLOCK keeps a FIFO under this name from hanging the open, and O_NOFOLLOW makes a
        // link fail. The fstat below turns away whatever is not a regular file.
        const int fd =
            ::openat(folder.fd, intentName(appId).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) return;
        const auto ignored = [&shown](const QString& why) {
            log(QStringLiteral("[journal] 배치 계획을 믿을 수 없어 무시함 (%1): %2").arg(why, shown));
        };
        if (fd < 0) return ignored(QString::fromLocal8Bit(std::strerror(errno)));
        QByteArray bytes;
        struct stat status {
        }, rootStatus{};
        const bool plain = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kLongestIntent &&
                           ::fstat(folder.fd, &rootStatus) == 0;
        const bool ours = plain && (status.st_uid == ::geteuid() || status.st_uid == rootStatus.st_uid);
        if (ours) {
            bytes.resize(qsizetype(status.st_size));
            // A short read empties the buffer, which parseIntent then rejects as invalid JSON, so
            // part of a record is not acted on.
            if (::read(fd, bytes.data(), std::size_t(bytes.size())) != ssize_t(bytes.size())) bytes.clear();
        }
        ::close(fd);
        if (!plain) return ignored(QStringLiteral("not a small file"));
        if (!ours) return ignored(QStringLiteral("another user's"));
        QString why;
        const PlacementIntent intent = parseIntent(bytes, &why);
        if (why.isEmpty()) why = refusalOf(intent, appId);
        if (!why.isEmpty()) return ignored(why);

        const std::optional<std::uint64_t> atDestination = folderInode(folder.fd, intent.destination);
        const std::optional<std::uint64_t> atBackup = folderInode(folder.fd, intent.backup);
        // Without the first test, a fresh install with no backup would compare two empty optionals
        // and count them as a match.
        const bool backupIsReplaced = intent.replacedFolder && atBackup == intent.replacedFolder;
        const QString backupPath = root + QLatin1Char('/') + intent.backup;
        const QString destinationPath = root + QLatin1Char('/') + intent.destination;
        // Say stagedFolder is 812 and replacedFolder 640. Destination 812 means the new bundle
        // arrived, and the backup goes only if it is 640. Another folder at the destination is
        // left alone. An empty destination gets 640 back if the backup name holds it.
        if (atDestination == intent.stagedFolder) {
            log(QStringLiteral("[journal] 중단된 설치를 마저 끝냄: %1 (v%2)").arg(destinationPath, intent.version));
            if (backupIsReplaced) removeTree(backupPath);
        } else if (atDestination) {
            log(QStringLiteral("[journal] 중단된 설치를 되돌림: %1 은 그대로임").arg(destinationPath));
        } else if (backupIsReplaced) {
            if (::renameat(folder.fd, QFile::encodeName(intent.backup).constData(), folder.fd,
                           QFile::encodeName(intent.destination).constData()) != 0)
                throwErrno(QStringLiteral("cannot rename to %1").arg(destinationPath), backupPath);
            // Flushed before the record is cleared, or a power cut could keep the clearing and
            // lose the rename.
            flushFolder(folder.fd, root);
            log(QStringLiteral("[journal] 중단된 설치를 되돌림: 옛 번들을 되살림 → %1").arg(destinationPath));
        } else {
            log(QStringLiteral("[journal] 끝나지 않은 새 설치를 치움: %1").arg(destinationPath));
        }
        // Reached only when no step threw. Until then a rerun chooses again from the inodes it
        // finds: a 640 already put back counts as a folder at the destination and stays.
        clearPlacementIntent(root, appId);
    } catch (const std::exception& error) {
        log(QStringLiteral("[journal] 복구 실패 (무시)"), error);
    }
}

}  // namespace vantle
