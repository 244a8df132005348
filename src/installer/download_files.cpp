#include "installer/download_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>

#include "shared/failures.h"
#include "shared/file_io.h"
#include "shared/logger.h"

namespace vantle {

RunDownloadFiles::RunDownloadFiles(const QString& cacheDir, const QString& appId, std::int64_t epochMillis)
    : extractDir_(cacheDir + QLatin1Char('/') + appId + QLatin1Char('-') + QString::number(epochMillis)) {
    archive_ = extractDir_ + QStringLiteral(".zip");
}

RunDownloadFiles::~RunDownloadFiles() {
    safeDelete(archive_);
    safeDeleteDir(extractDir_);
}

void removeLeftoverDownloads(const QString& cacheDir, const QString& appId) {
    const QRegularExpression ours(QStringLiteral("^%1-\\d{13}(\\.zip)?$").arg(QRegularExpression::escape(appId)));
    const QStringList names =
        QDir(cacheDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!ours.match(name).hasMatch()) continue;
        const QString path = cacheDir + QLatin1Char('/') + name;
        try {
            removeTree(path);
            log(QStringLiteral("[cache] 이전 실행이 남긴 임시 파일 제거 → ") + path);
        } catch (const std::exception& error) {
            log(QStringLiteral("[cache] 제거 실패 (무시)"), error);
        }
    }
}

DownloadFile DownloadFile::create(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT) throwErrno(QStringLiteral("cannot replace"), path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno(QStringLiteral("cannot open for writing"), path);
    return DownloadFile(path, fd);
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DownloadFile::~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
}

void DownloadFile::write(const char* data, std::int64_t size) {
    if (!writeAll(fd_, data, qsizetype(size))) throwErrno(QStringLiteral("cannot write"), path_);
}

void DownloadFile::close() {
    // Cleared before the call, so the destructor does not close the same number again, even when
    // this throws. Call it once: a second call would close -1 and throw.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throwErrno(QStringLiteral("cannot close"), path_);
}

}  // namespace vantle
