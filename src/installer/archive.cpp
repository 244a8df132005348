#include "installer/archive.h"

#include "installer/archive_p.h"

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/logger.h"
#include "shared/process.h"

namespace vantle {
namespace detail {

QStringList extractionCommand(const QString& archivePath, const QString& destDir) {
#ifdef Q_OS_MACOS
    return {QStringLiteral("ditto"), QStringLiteral("-x"), QStringLiteral("-k"), archivePath, destDir};
#else
    // bsdtar keeps modes and links, refuses "../" and absolute entries and writing
    // through links; __MACOSX holds resource forks that ditto would fold into metadata.
    return {QStringLiteral("bsdtar"), QStringLiteral("-x"), QStringLiteral("-f"), archivePath,
            QStringLiteral("-C"), destDir, QStringLiteral("--no-same-owner"),
            QStringLiteral("--exclude"), QStringLiteral("__MACOSX")};
#endif
}

QStringList zipCommand(const QString& bundlePath, const QString& zipPath) {
    const QFileInfo bundle(bundlePath);
#ifdef Q_OS_MACOS
    return {QStringLiteral("ditto"), QStringLiteral("-c"), QStringLiteral("-k"), QStringLiteral("--keepParent"),
            bundle.absoluteFilePath(), zipPath};
#else
    return {QStringLiteral("bsdtar"), QStringLiteral("-c"), QStringLiteral("-f"), zipPath, QStringLiteral("--format"),
            QStringLiteral("zip"), QStringLiteral("-C"), bundle.absolutePath(), bundle.fileName()};
#endif
}

namespace {

// Set-id bits and group or world write are never installed, whatever the archive (or
// an archive tool running as root) kept; links are left alone.
int clearUnsafeModes(const QString& dir) {
    int cleared = 0;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        struct stat info {};
        if (::lstat(path.constData(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        const mode_t unsafe = S_ISUID | S_ISGID | S_IWGRP | S_IWOTH;
        if ((info.st_mode & unsafe) == 0) continue;
        if (::chmod(path.constData(), info.st_mode & 07777 & ~unsafe) == 0) ++cleared;
    }
    return cleared;
}

QCoro::Task<> runArchiveTool(QStringList command, const Cancellation* cancellation) {
    const QString program = command.takeFirst();
    const ProcessOutcome outcome = co_await runToCompletion(program, command, cancellation);
    if (outcome.exitCode != 0) throw ProcessFailure(program, command, outcome.standardError);
}

}  // namespace
}  // namespace detail

QCoro::Task<> extractZip(QString archivePath, QString destDir, const Cancellation& cancellation) {
    log(QStringLiteral("extract %1 → %2").arg(archivePath, destDir));
    if (!QFileInfo(destDir).isDir() && !QDir().mkpath(destDir))
        throw FileSystemFailure(QStringLiteral("cannot create folder"), destDir);
    co_await detail::runArchiveTool(detail::extractionCommand(archivePath, destDir), &cancellation);
    if (const int cleared = detail::clearUnsafeModes(destDir))
        log(QStringLiteral("[modes] set-id 비트와 그룹/전체 쓰기 권한 제거: %1개 항목").arg(cleared));
}

QCoro::Task<> createZip(QString bundlePath, QString zipPath, const Cancellation& cancellation) {
    co_await detail::runArchiveTool(detail::zipCommand(bundlePath, zipPath), &cancellation);
}

namespace {

struct Listed {
    QString path;  // as the listing produced it: the searched folder's path, then the relative path
    bool isDir;
};

// Depth-first, each folder before its contents, links followed; a link that leads back
// to a folder already on the current path is not descended into again, so loops end.
// Links that lead out of the searched folder are listed but not entered: an archive
// must not make the search walk (and pick a bundle from) the rest of the disk.
void listInto(const QString& dirPath, const QString& top, QStringList& ancestors, QList<Listed>& out) {
    QDir folder(dirPath);
    if (!folder.exists() || !QFileInfo(dirPath).isReadable())
        throw FileSystemFailure(QStringLiteral("cannot list folder"), dirPath);
    const QFileInfoList entries =
        folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    const QString prefix = dirPath.endsWith(QLatin1Char('/')) ? dirPath : dirPath + QLatin1Char('/');
    for (const QFileInfo& entry : entries) {
        const QString path = prefix + entry.fileName();
        const bool isDir = entry.isDir();  // follows links; a broken link is not a folder
        out << Listed{path, isDir};
        if (!isDir) continue;
        const QString real = entry.canonicalFilePath();
        if (real.isEmpty() || ancestors.contains(real)) continue;
        if (entry.isSymLink() && !real.startsWith(top + QLatin1Char('/'))) continue;
        ancestors << real;
        listInto(path, top, ancestors, out);
        ancestors.removeLast();
    }
}

}  // namespace

std::optional<QString> findAppBundle(const QString& dir) {
    QList<Listed> listing;
    const QString top = QFileInfo(dir).canonicalFilePath();
    QStringList ancestors{top};
    listInto(dir, top, ancestors, listing);  // the whole listing first, then the search
    for (const Listed& entry : listing)
        if (entry.isDir && entry.path.endsWith(QStringLiteral(".app"))) return entry.path;
    return std::nullopt;
}

}  // namespace vantle
