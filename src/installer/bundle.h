// Application bundles: finding one in an unpacked archive, what the installer reads from
// one, and how it opens one.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace vantle {

// The first folder whose path ends in ".app" in a depth-first listing that follows
// links (a folder before its contents); absent when there is none. Links that lead out
// of dir are listed but never entered. Throws FileSystemFailure for a folder it cannot list.
std::optional<QString> findAppBundle(const QString& dir);

// CFBundleShortVersionString of <bundle>/Contents/Info.plist, as written; absent when
// there is no such file, it is not UTF-8 (a binary plist) or it holds no match.
std::optional<QString> readInstalledVersion(const QString& bundlePath);
// The first <key>KEY</key>\s*<string>([^<]+)</string> of a property list file; absent
// when the file is missing or unreadable, not UTF-8, or holds no match.
std::optional<QString> readPlistString(const QString& plistPath, const QString& key);
// The same probe on a property list's bytes.
std::optional<QString> plistStringFromBytes(const QByteArray& bytes, const QString& key);
// True when bundlePath is a folder whose installed version is exactly version.
bool isAlreadyInstalled(const QString& bundlePath, const QString& version);
// <bundle>/Contents/MacOS/ and the program Info.plist's CFBundleExecutable names, else the
// bundle's name without ".app".
QString mainProgramOf(const QString& bundlePath);
// Whether that program is there: a bundle without it cannot be launched.
bool hasMainProgram(const QString& bundlePath);

// The program and arguments that open a bundle: on macOS /usr/bin/open (an app already
// running is brought forward, not started twice); elsewhere the bundle's own program.
QStringList launchCommand(const QString& appPath);
// Opens the bundle as an independent process. On macOS waits for open(1) and throws
// ProcessFailure when it reports failure; elsewhere completes once the program has
// started. Throws ProgramStartFailure.
QCoro::Task<> launchApp(const QString& appPath);

// macOS: a bundle that carries a code signature (Contents/_CodeSignature) must pass
// "/usr/bin/codesign --verify --strict" before it is put in place; else StateFailure
// "앱 번들의 코드 서명이 맞지 않음 (codesign): <its words>". Nothing elsewhere or for an
// unsigned bundle.
QCoro::Task<> requireIntactCodeSignature(QString bundlePath);

}  // namespace vantle
