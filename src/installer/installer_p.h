// Internals of the install pipeline, shared by its source files and the tests.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

namespace vantle::detail {

// --- install record and installed version (install_record.cpp) ---

struct InstallRecord {
    QString path;  // never empty
};

// Absent when there is no record or its "path" is missing, null or empty; a damaged
// record is logged "설치 기록 읽기 실패 (무시)" and treated as absent. Never throws.
std::optional<InstallRecord> readInstallRecord();
// Writes {"path":…,"version":…,"updatedAt":…} on one line, replacing the record
// atomically; a failure is logged "설치 기록 쓰기 실패 (무시)" and ignored.
void writeInstallRecord(const QString& bundlePath, const QString& version);
// The record file's bytes to a record: absent for a missing, null or empty "path";
// throws FormatFailure or TypeFailure for anything else that is not a record.
std::optional<InstallRecord> parseInstallRecord(const QByteArray& bytes);
QByteArray installRecordText(const QString& bundlePath, const QString& version, const QString& updatedAt);
// CFBundleShortVersionString of <bundle>/Contents/Info.plist, as written; absent when
// there is no such file, it is not UTF-8 (a binary plist) or it holds no match.
std::optional<QString> readInstalledVersion(const QString& bundlePath);
// First <key>KEY</key>\s*<string>([^<]+)</string> in a property list's text.
std::optional<QString> plistString(const QString& plistText, const QString& key);
std::optional<QString> readPlistString(const QString& plistPath, const QString& key);
// The same probe on a property list's bytes: absent unless they are UTF-8 and match.
std::optional<QString> plistStringFromBytes(const QByteArray& bytes, const QString& key);

// --- placement (placement.cpp) ---

// Stops processes whose command line holds <bundle>/Contents/MacOS/ (matched
// literally), then waits 250 ms; nothing for selfBundle or a bundle without that folder.
QCoro::Task<> quitIfRunning(QString bundlePath, std::optional<QString> selfBundle);
QStringList quitCommand(const QString& bundlePath);
// One rename(2) of a folder (or, with folder false, a file); throws FileSystemFailure.
using RenameFn = std::function<void(const QString& from, const QString& to, bool folder)>;
void renameEntry(const QString& from, const QString& to, bool folder);
// Moves source to destination, keeping a folder already there as <dest>_bak_<ms>
// until the move has succeeded and putting it back when the move fails.
QCoro::Task<> placeBundle(QString source, QString destination, RenameFn rename = renameEntry);
QCoro::Task<> renameWithRetry(QString label, std::function<void()> operation);
// Removes a bundle an earlier installation left directly under the install root.
void removeStaleBundle(const QString& oldPath, const QString& newPath);
// A run killed between the backup rename and the move leaves the old bundle only under
// <name>.app_bak_<ms>: put it back where nothing took its place, and remove backups
// whose place holds a bundle again. Logs "[recover] …"; never throws.
void restoreInterruptedPlacement(const QString& root);
void safeDelete(const QString& file);
void safeDeleteDir(const QString& dir);
// Deletes a tree without following links (a link is removed, not its target).
// Throws FileSystemFailure.
void removeTree(const QString& path);

// --- the installer's own bundle, launch (self_bundle.cpp) ---

std::optional<QString> selfAppBundle();
// Up to and including the last ".app" followed by "/"; absent when there is none.
std::optional<QString> appBundleOfExecutable(const QString& executablePath);
QCoro::Task<> ensureUpdaterInstalled(std::optional<QString> selfBundle);
// True when the bundle lies directly in /Applications or in home's Applications folder.
bool isStrayCopy(const QString& bundlePath, const QString& home);
// "sleep 3; rm -rf '<path>'" with apostrophes quoted for the shell.
QString removalLine(const QString& bundlePath);
QCoro::Task<> cleanupStrayInstallerCopy(std::optional<QString> selfBundle);
// The program and arguments that open a bundle as a new process.
QStringList launchCommand(const QString& appPath);

// --- pipeline (installer.cpp) ---

QString fmtBytes(std::int64_t bytes);
// Shortest decimal that reads back as the same double, with a digit after the point.
QString formatFraction(double value);
bool isAlreadyInstalled(const QString& bundlePath, const QString& version);

}  // namespace vantle::detail
