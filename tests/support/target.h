// Release targets for tests. In-process tests make their own (their server's URL, a
// scratch install root); only the tests of the real program use the one this test build
// compiled in.
#pragma once

#include <QByteArray>
#include <QString>

#include "release/manifest.h"
#include "shared/release_target.h"

namespace vantle::test {

// "corvane" on "macos", trusting the test CA, with 3-second limits, no release keys.
ReleaseTarget testTarget(const QString& manifestBaseUrl = QStringLiteral("https://127.0.0.1:1/bucket"),
                         const QString& installRoot = QStringLiteral("/nonexistent/Applications/vantle"));

// The target this build's installer and publisher were compiled with: the test variant's
// fixed bucket port, scratch install root and release keys.
ReleaseTarget builtTarget();

// The target's manifest, fetched through a session of its own.
AppManifest fetchManifestOnce(const ReleaseTarget& target);

// Lower-case hex SHA-256 of the bytes.
QString sha256Hex(const QByteArray& bytes);
// The install record's path under a home folder.
QString recordPathUnder(const QString& home);
// The bundle's CFBundleShortVersionString, or "none" when it has none.
QString versionOf(const QString& bundle);

}  // namespace vantle::test
