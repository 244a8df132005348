// Scratch files, folders and environment for tests.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

class QProcess;

namespace vantle::test {

// A fresh folder removed at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    const QString& path() const { return path_; }
    QString file(const QString& relative) const { return path_ + QLatin1Char('/') + relative; }

private:
    QTemporaryDir dir_;
    QString path_;
};

// Sets (or unsets, with nullopt) an environment variable for the guard's lifetime.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<QByteArray> value);
    ~EnvGuard();

private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

void writeFile(const QString& path, const QByteArray& bytes);
// size incompressible bytes, the same for the same seed.
QByteArray noise(qsizetype size, quint32 seed);
QByteArray readFile(const QString& path);
// A bundle folder with Contents/Info.plist (given version, executable name) and an
// executable shell script at Contents/MacOS/<executable>.
void makeBundle(const QString& bundlePath, const QString& version, const QString& executable = QStringLiteral("app"),
                const QByteArray& script = "#!/bin/sh\nexit 0\n");
QString plistWithVersion(const QString& version, const QString& executable = QStringLiteral("app"));
// Zips srcDir's entries (relative to it) with bsdtar into zipPath.
void makeZip(const QString& zipPath, const QString& srcDir, const QStringList& entries);
// The same zip with its entries stored, not compressed, and one byte of the stored text
// marker changed afterwards: its entry's bytes no longer match the entry's CRC-32.
// Gives the archive's bytes; marker must occur in one of the files.
QByteArray makeZipWithAChangedEntry(const QString& zipPath, const QString& srcDir, const QStringList& entries,
                                    const QByteArray& marker);
// Every entry under root (links not followed) with a file's bytes or a folder marker,
// to prove that something left a tree exactly as it was.
QMap<QString, QByteArray> treeSnapshot(const QString& root);
// Every entry under root (links not followed) by its path relative to root: "folder
// <mode>", "file <mode> <sha256>" or "link <target as written>", modes in octal. What two
// installations of one release must agree on; times are left out.
QMap<QString, QString> treeListing(const QString& root);

// Asks a server process to end, killing it when it does not within a few seconds.
void stopProcess(QProcess& process);
// Runs a program to completion (bounded), returning its exit code: 127 when it cannot be
// started (not on this system), -1 when it crashed.
int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);

}  // namespace vantle::test
