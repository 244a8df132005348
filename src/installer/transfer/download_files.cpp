/*
 * Names a run's archive in the cache folder, opens it for appending, and deletes it when the run
 * or a later one has no use for it. The digest decides which of two name forms the archive gets,
 * and the sweep of leftovers recognises files by those same forms, so the names and the patterns
 * must change together. Deletion at the end of a run depends on the validator file being on disk,
 * while the open file itself is a descriptor with a single owner that is handed on by move.
 */
#include "transfer/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"

namespace vantle {
namespace {

const QString kPartialSuffix = QStringLiteral(".partial.zip");
const QString kValidatorSuffix = QStringLiteral(".validator");

// The manifest's text becomes part of a file name only when it is a digest: anything else
// could name a path outside the cache.
bool isDigest(const std::optional<QString>& sha256) {
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return sha256 && hex64.match(*sha256).hasMatch();
}

}  // namespace

RunDownloadFiles::RunDownloadFiles(const QString& cacheDir, const QString& appId, std::int64_t epochMillis,
                                   const std::optional<QString>& sha256)
    : keep_(isDigest(sha256)) {
    if (keep_) {
        // Lower case matters: the sweep's pattern accepts only a-f, so a name with "AB12…" would
        // never be recognised later.
        archive_ = cacheDir + QLatin1Char('/') + appId + QLatin1Char('-') + sha256->toLower() + kPartialSuffix;
        validator_ = archive_ + kValidatorSuffix;
    } else {
        archive_ = cacheDir + QLatin1Char('/') + appId + QLatin1Char('-') + QString::number(epochMillis) +
                   QStringLiteral(".zip");
    }
}

RunDownloadFiles::~RunDownloadFiles() { removeUnlessKept(); }

// Returning early leaves removed_ unset, so a call made after downloadEnded() still deletes an
// archive that was kept before.
void RunDownloadFiles::removeUnlessKept() {
    // Bytes without the validator they were fetched under cannot be resumed safely.
    if (removed_ || (keep_ && QFile::exists(validator_))) return;
    safeDelete(archive_);
    if (!validator_.isEmpty()) safeDelete(validator_);
    removed_ = true;
}

void removeLeftoverDownloads(const QString& cacheDir, const QString& appId, const std::optional<QString>& keepSha256) {
    const QString app = QRegularExpression::escape(appId);
    // The id is escaped so that a dot in it matches only a dot, not another app's name.
    const QRegularExpression temporary(QStringLiteral("^%1-\\d{13}(\\.zip)?$").arg(app));
    const QRegularExpression partial(QStringLiteral("^%1-([0-9a-f]{64})\\.partial\\.zip(\\.validator)?$").arg(app));
    const QString keep = keepSha256.value_or(QString()).toLower();
    // System also lists dangling links, which would otherwise be passed over.
    const QStringList names =
        QDir(cacheDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QStringList leftovers;
    for (const QString& name : names) {
        const QRegularExpressionMatch kept = partial.match(name);
        // A partial name is spared only if its digest equals keep; with no digest given, none
        // does. Other names are spared unless they have the 13-digit form.
        if (kept.hasMatch() ? kept.captured(1) == keep : !temporary.match(name).hasMatch()) continue;
        leftovers << cacheDir + QLatin1Char('/') + name;
    }
    removeLeftovers(leftovers, QStringLiteral("[cache] 이전 실행이 남긴 임시 파일 제거 → "),
                    QStringLiteral("[cache] 제거 실패 (무시)"));
}

DownloadFile DownloadFile::create(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // Unlinking takes away a link itself, not its target; O_EXCL below then fails if anything
    // reappears at the path in between.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) throwErrno(QStringLiteral("cannot replace"), path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno(QStringLiteral("cannot open for writing"), path);
    return DownloadFile(path, fd, 0);
}

std::optional<DownloadFile> DownloadFile::openExisting(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Asks the open descriptor, not the path, so the answer and the size describe the very file
    // that will be written.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return DownloadFile(path, fd, std::int64_t(info.st_size));
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), initialSize_(other.initialSize_) {}

DownloadFile::~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
}

void DownloadFile::write(const char* data, std::int64_t size) {
    if (!writeAll(fd_, data, qsizetype(size))) throwErrno(QStringLiteral("cannot write"), path_);
}

void DownloadFile::truncate() {
    // O_APPEND puts the next write at the new end, byte 0, without a seek. initialSize_ keeps its
    // old value.
    if (::ftruncate(fd_, 0) != 0) throwErrno(QStringLiteral("cannot truncate"), path_);
}

void DownloadFile::close() {
    // Given up before closing, so a failed close is not repeated by the destructor on a number
    // that may have been reused.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwErrno(QStringLiteral("cannot close"), path_);
}

}  // namespace vantle
