/*
 * Gives tests folders, environment values, bundles and archives of their own, and runs helper
 * programs with bounded waits. A failed write, read or archiver run throws std::runtime_error. Two
 * views describe a tree: treeSnapshot keeps whole contents under full paths, to compare one folder
 * with itself over time, while treeListing keeps modes and hashes under relative paths, to compare
 * different folders.
 */
#include "support/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <stdexcept>

#include "support/target.h"

namespace vantle::test {

// path_ is read from dir_, which is initialised first because the class declares it first.
ScratchDir::ScratchDir() : dir_(QDir::tempPath() + QStringLiteral("/vantle-scratch-XXXXXX")), path_(dir_.path()) {
    if (!dir_.isValid()) throw std::runtime_error("cannot make a scratch folder");
}

EnvGuard::EnvGuard(const char* name, std::optional<QByteArray> value) : name_(name) {
    // saved_ stays empty for a variable that was unset, which differs from one set to an empty
    // value; the destructor then unsets it again. The name pointer is kept, not copied, so it must
    // outlive the guard.
    if (qEnvironmentVariableIsSet(name)) saved_ = qgetenv(name);
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

EnvGuard::~EnvGuard() {
    if (saved_)
        qputenv(name_, *saved_);
    else
        qunsetenv(name_);
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

QString plistWithVersion(const QString& version, const QString& executable) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleExecutable</key>\n\t<string>%1</string>\n"
               "\t<key>CFBundleShortVersionString</key>\n\t<string>%2</string>\n</dict>\n</plist>\n")
        .arg(executable, version);
}

void makeBundle(const QString& bundlePath, const QString& version, const QString& executable,
                const QByteArray& script) {
    writeFile(bundlePath + QStringLiteral("/Contents/Info.plist"), plistWithVersion(version, executable).toUtf8());
    const QString program = bundlePath + QStringLiteral("/Contents/MacOS/") + executable;
    writeFile(program, script);
    // Set after the write, which creates the file without execute permission; the result is mode
    // 0755.
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                       QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                       QFileDevice::ExeOther);
}

void stopProcess(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

int run(const QString& program, const QStringList& arguments, QByteArray* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program this system lacks (unshare on macOS) is a result the caller can skip on.
    if (!process.waitForStarted(10'000)) return 127;
    // A timeout throws rather than returning a code, so it cannot be mistaken for the program's
    // own failure.
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished(5000);
        throw std::runtime_error("timed out: " + program.toStdString());
    }
    if (output) *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

void zipWithBsdtar(const QString& zipPath, const QString& srcDir, const QStringList& entries,
                   const QStringList& options) {
    QStringList arguments{QStringLiteral("-c"), QStringLiteral("-f"), zipPath, QStringLiteral("--format"),
                          QStringLiteral("zip")};
    arguments << options << QStringLiteral("-C") << srcDir << entries;
    QByteArray output;
    if (run(QStringLiteral("bsdtar"), arguments, &output) != 0)
        throw std::runtime_error("bsdtar failed: " + output.toStdString());
}

}  // namespace

void makeZip(const QString& zipPath, const QString& srcDir, const QStringList& entries) {
    zipWithBsdtar(zipPath, srcDir, entries, {});
}

QByteArray makeZipWithAChangedEntry(const QString& zipPath, const QString& srcDir, const QStringList& entries,
                                    const QByteArray& marker) {
    // Storing keeps the marker byte for byte in the archive; compression would hide it from the
    // search below.
    zipWithBsdtar(zipPath, srcDir, entries, {QStringLiteral("--options"), QStringLiteral("zip:compression=store")});
    QByteArray bytes = readFile(zipPath);
    // The first match is taken, and a zip puts an entry's name before its data, so the marker must
    // not also occur in an entry's name.
    const qsizetype at = bytes.indexOf(marker);
    if (at < 0 || marker.isEmpty()) throw std::runtime_error("the marker is not stored in the zip");
    // Flips the lowest bit of the marker's last byte, "abc" becoming "abb"; the length stays the
    // same, so the archive's offsets still hold.
    bytes[at + marker.size() - 1] = char(bytes[at + marker.size() - 1] ^ 0x01);
    writeFile(zipPath, bytes);
    return bytes;
}

QMap<QString, QByteArray> treeSnapshot(const QString& root) {
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Links are tested first because isFile() follows them and would record the target's
        // bytes.
        entries.insert(path, info.isSymLink() ? "<link> " + QFile::encodeName(info.symLinkTarget())
                             : info.isFile()  ? readFile(path)
                                              : QByteArray("<folder>"));
    }
    return entries;
}

QByteArray noise(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    // Unsigned overflow wraps, which keeps the sequence repeatable; the top byte is used since the
    // low bits of such a generator have short cycles. Seed 0 becomes 1013904223, or 0x3C6EF35F, so
    // the first byte is 0x3C.
    for (char& c : bytes) c = char((seed = seed * 1664525u + 1013904223u) >> 24);
    return bytes;
}

QMap<QString, QString> treeListing(const QString& root) {
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) continue;
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755
        // becomes "755".
        const QString mode = QString::number(status.st_mode & 07777, 8);
        // With root "/a/b", the path "/a/b/c/d" is cut from position 5 to "c/d"; root must carry
        // no trailing slash.
        const QString relative = path.mid(root.size() + 1);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            // readlink() writes no terminating zero, so n gives the length; a failure, -1, records
            // an empty target.
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            entries.insert(relative, QStringLiteral("link ") + QFile::decodeName(QByteArray(target, n < 0 ? 0 : n)));
        } else if (S_ISDIR(status.st_mode)) {
            entries.insert(relative, QStringLiteral("folder ") + mode);
        } else {
            entries.insert(relative, QStringLiteral("file %1 %2").arg(mode, sha256Hex(readFile(path))));
        }
    }
    return entries;
}

}  // namespace vantle::test
