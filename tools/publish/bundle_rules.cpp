#include "publish/bundle_rules.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>

#include "release/archive_entries.h"
#include "release/bundle.h"
#include "shared/blocking_wait.h"
#include "shared/cancellation.h"
#include "shared/failures.h"
#include "shared/file_io.h"
#include "stage/archive.h"

namespace vantle::publish {
namespace {

// The installer's own extraction, so what is checked is what users will get. Returns
// the failure's text, empty on success.
QString unpack(const QString& archive, const QString& destDir) {
    const Cancellation never;
    try {
        blockingWait(extractZip(archive, destDir, never));
        return {};
    } catch (const Failure& failure) {
        return failure.text();
    }
}

// Entry paths under root, relative to it, sorted; links are listed, not followed.
QStringList relativeEntries(const QString& root) {
    const QDir base(root);
    QStringList relative;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) relative << base.relativeFilePath(it.next());
    relative.sort();
    return relative;
}

// What a link says, as written: resolving it would make the same relative link in two
// places two different paths.
QString linkText(const QString& path) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(QFile::encodeName(path).toStdString(), error);
    return error ? QString() : QFile::decodeName(QByteArray::fromStdString(target.string()));
}

// Same entries, kinds, permissions, link targets and file bytes; links are not followed.
// Both roots are made absolute first: relative paths are computed against them.
bool sameTree(const QString& a, const QString& b) {
    const QString rootA = QFileInfo(a).absoluteFilePath(), rootB = QFileInfo(b).absoluteFilePath();
    const QStringList names = relativeEntries(rootA);
    if (names != relativeEntries(rootB)) return false;
    for (const QString& name : names) {
        const QFileInfo x(rootA + QLatin1Char('/') + name), y(rootB + QLatin1Char('/') + name);
        if (x.isSymLink() != y.isSymLink() || x.isDir() != y.isDir()) return false;
        if (x.isSymLink()) {
            if (linkText(x.filePath()) != linkText(y.filePath())) return false;
            continue;
        }
        if ((x.permissions() & 0x7777) != (y.permissions() & 0x7777)) return false;
        if (!x.isDir() && !sameFileContents(x.filePath(), y.filePath())) return false;
    }
    return true;
}

// The sum of the lengths of the regular files under root (links not followed): what the
// archive unpacks to.
std::int64_t unpackedSizeOf(const QString& root) {
    std::int64_t total = 0;
    for (const QString& relative : relativeEntries(root)) {
        struct stat info {};
        if (::lstat(QFile::encodeName(root + QLatin1Char('/') + relative).constData(), &info) == 0 &&
            S_ISREG(info.st_mode))
            total += info.st_size;
    }
    return total;
}

// The bundle rules on the archive's entries as stored: extraction drops set-id and
// group/world write bits, so the unpacked tree alone would not show them. Paths are
// given inside the bundle, as bundleProblems gives them.
QStringList storedEntryProblems(const QString& archivePath) {
    QStringList problems;
    const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        return {QStringLiteral("an archive that cannot be read: %1")
                    .arg(QString::fromUtf8(archive_error_string(reader.get())))};
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const QString path = QDir::cleanPath(QString::fromUtf8(archive_entry_pathname_utf8(entry)));
        if (isSequesteredMacMetadata(path)) continue;  // metadata, read with its file
        const QString inBundle = path.section(QLatin1Char('/'), 1);
        if (inBundle.isEmpty()) continue;
        const mode_t mode = archive_entry_mode(entry);
        if (S_ISLNK(mode)) {
            const QString target = QString::fromUtf8(archive_entry_symlink_utf8(entry));
            if (target.startsWith(QLatin1Char('/')) ||
                QDir::cleanPath(QFileInfo(inBundle).path() + QLatin1Char('/') + target)
                    .startsWith(QStringLiteral("..")))
                problems << QStringLiteral("a link that leaves the bundle: %1 -> %2").arg(inBundle, target);
            continue;
        }
        problems << refusedModeProblems(mode, inBundle);
    }
    return problems;
}

}  // namespace

QStringList bundleProblems(const QString& bundle) {
    const QString root = QFileInfo(bundle).absoluteFilePath();
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    QStringList problems;
    for (const QString& relative : relativeEntries(root)) {
        const QString path = root + QLatin1Char('/') + relative;
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            const QString target = linkText(path);
            // Resolved for real where it resolves (a chain of links may climb out), else by its text.
            const QString real = QFileInfo(path).canonicalFilePath();
            const bool outside =
                target.startsWith(QLatin1Char('/')) ||
                (!real.isEmpty() ? real != realRoot && !real.startsWith(realRoot + QLatin1Char('/'))
                                 : QDir::cleanPath(QFileInfo(relative).path() + QLatin1Char('/') + target)
                                       .startsWith(QStringLiteral("..")));
            if (outside) problems << QStringLiteral("a link that leaves the bundle: %1 -> %2").arg(relative, target);
            continue;
        }
        problems << refusedModeProblems(info.st_mode, relative);
    }
    return problems;
}

ArchiveContents inspectArchive(const QString& archivePath) {
    ArchiveContents contents;
    QStringList& problems = contents.problems;
    QTemporaryDir unpacked;
    if (const QString failure = unpack(archivePath, unpacked.path()); !failure.isEmpty()) {
        problems << QStringLiteral("the installer cannot extract the archive: %1").arg(failure.trimmed());
        return contents;
    }
    // The installer's own rule for the archive's one bundle.
    const BundleSearch bundles = outermostBundles(unpacked.path());
    const QDir top(unpacked.path());
    if (!bundles.links.empty()) {
        problems << QStringLiteral("the bundle %1 is a link to %2, which users do not have")
                        .arg(top.relativeFilePath(bundles.links.front().first), bundles.links.front().second);
        return contents;
    }
    if (bundles.folders.isEmpty()) {
        problems << QStringLiteral("the installer finds no app bundle in the archive");
        return contents;
    }
    if (bundles.folders.size() > 1) {
        QStringList names;
        for (const QString& folder : bundles.folders) names << top.relativeFilePath(folder);
        problems << QStringLiteral("the archive holds more than one app bundle, which the installer refuses: %1")
                        .arg(names.join(QStringLiteral(", ")));
        return contents;
    }
    const std::optional<QString> found = bundles.folders.front();
    const QString inArchive = top.relativeFilePath(*found);
    contents.bundleFound = true;
    for (const QString& entry : relativeEntries(unpacked.path()))
        if (entry != inArchive && !entry.startsWith(inArchive + QLatin1Char('/')) &&
            !inArchive.startsWith(entry + QLatin1Char('/')))
            problems << QStringLiteral("an entry outside the bundle: %1").arg(entry);
    QStringList rules = storedEntryProblems(archivePath) + bundleProblems(*found);
    rules.removeDuplicates();
    for (const QString& problem : rules) problems << QStringLiteral("the bundle has %1").arg(problem);
    contents.version = readInstalledVersion(*found);
    contents.minimumSystemVersion =
        readPlistString(*found + QStringLiteral("/Contents/Info.plist"), QStringLiteral("LSMinimumSystemVersion"));
    contents.unpackedSize = unpackedSizeOf(unpacked.path());
    return contents;
}

bool archiveHolds(const QString& archive, const QString& bundle, const QString& bundleName) {
    QTemporaryDir unpacked;
    if (!unpack(archive, unpacked.path()).isEmpty()) return false;
    const QStringList top = QDir(unpacked.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    return top == QStringList{bundleName} && sameTree(unpacked.path() + QLatin1Char('/') + bundleName, bundle);
}

}  // namespace vantle::publish
