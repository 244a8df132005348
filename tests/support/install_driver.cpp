// install_driver ROOT BASE_URL CA_FILE: one run of the install pipeline as the window runs
// it (then the removal of what it replaced), without the window, for HOME's user. For the
// crash tests, which cut it off at a chosen write. Prints the failure and exits 1 when the
// run fails; exits 0 once installed.
#include <QCoreApplication>
#include <cstdio>

#include "pipeline/installer.h"
#include "place/replaced_bundles.h"
#include "shared/blocking_wait.h"
#include "shared/cancellation.h"
#include "shared/failures.h"

int main(int argc, char** argv) {
    // Each log line out at once: a cut leaves no buffer to lose, and the log file on the
    // cut file system is gone with what was not durable.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: install_driver ROOT BASE_URL CA_FILE\n");
        return 2;
    }
    vantle::ReleaseTarget target;
    target.appId = QStringLiteral("corvane");
    target.platformKey = QStringLiteral("macos");
    target.installRoot = arguments[1];
    target.manifestBaseUrl = arguments[2];
    target.network.extraCaFile = arguments[3];
    target.network.connectTimeout = std::chrono::seconds(5);
    target.network.stallTimeout = std::chrono::seconds(5);
    target.network.userAgent = QStringLiteral("VantleStore/test");
    const vantle::Cancellation never;
    try {
        const vantle::InstallResult result =
            vantle::blockingWait(vantle::runInstall(target, {}, never), std::chrono::minutes(2));
        if (result.replaced) vantle::blockingWait(result.replaced->remove(never), std::chrono::minutes(2));
        std::printf("installed %s\n", qPrintable(result.appPath));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", qPrintable(vantle::failureText(error)));
        return 1;
    }
}
