/*
 * Fills a release target by hand or takes the compiled-in one, and runs a manifest fetch to its
 * end so that a test gets a plain value. The other functions are small helpers that compute a
 * digest, a path or a version.
 */
#include "support/target.h"

#include <QCryptographicHash>

#include "build_config.h"
#include "net/http_client.h"
#include "release/bundle.h"
#include "shared/cancellation.h"
#include "support/async.h"
#include "transfer/release_fetch.h"

namespace vantle::test {

ReleaseTarget testTarget(const QString& manifestBaseUrl, const QString& installRoot) {
    ReleaseTarget target;
    target.appId = QStringLiteral("corvane");
    target.platformKey = QStringLiteral("macos");
    target.manifestBaseUrl = manifestBaseUrl;
    target.installRoot = installRoot;
    target.network.extraCaFile = QStringLiteral(VANTLE_TEST_PKI_DIR "/ca.pem");
    target.network.connectTimeout = std::chrono::seconds(3);
    target.network.stallTimeout = std::chrono::seconds(3);
    target.network.userAgent = QStringLiteral("VantleStore/test");
    // A first retry pause of 20 ms keeps tests that go through retries quick.
    target.network.firstRetryPause = std::chrono::milliseconds(20);
    return target;
}

ReleaseTarget builtTarget() { return config::builtReleaseTarget(); }

AppManifest fetchManifestOnce(const ReleaseTarget& target) {
    // The token and the session are locals the task works with, so runTask has to finish it before
    // this function returns.
    const Cancellation never;
    HttpSession session(target.network);
    return runTask(fetchManifest(target, session, never));
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The file name repeats the appId set in testTarget, so the two have to change together.
QString recordPathUnder(const QString& home) { return home + QStringLiteral("/.vantle-store/installed/corvane.json"); }

QString versionOf(const QString& bundle) { return readInstalledVersion(bundle).value_or(QStringLiteral("none")); }

}  // namespace vantle::test
