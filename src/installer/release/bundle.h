// Application bundles: finding one in an unpacked archive, what the installer reads from
// one, and how it opens one.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace vantle {

// The one rule for an archive's app bundle: a folder whose name ends in ".app" and that
// lies in no other such folder (bundles inside a bundle are its helpers).
bool isOutermostBundlePath(const QString& relativePath);

// The bundles under dir by that rule (links never followed): real folders, and links named
// like one, with their targets.
struct BundleSearch {
    QStringList folders;
    std::vector<std::pair<QString, QString>> links;
};
BundleSearch outermostBundles(const QString& dir);

// The unpacked archive's one bundle under dir, by that rule: a real folder (a link would
// install whatever it points to; links are never followed), and the only one, else which
// is installed would depend on the order the file system lists them in. Throws
// StateFailure "추출된 디렉토리에서 앱 번들을 찾을 수 없음 (<dir>)" (bundleMissing),
// "아카이브에 앱 번들이 둘 이상 있음: …" or "아카이브 속 앱 번들이 폴더가 아닌 링크임: …"
// (bundleNotSingle).
QString theOneBundle(const QString& dir);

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
