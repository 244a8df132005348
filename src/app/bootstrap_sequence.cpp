#include "app/bootstrap_sequence.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <chrono>

#include "app/bootstrap_screen.h"
#include "installer/installer.h"
#include "shared/cancellation.h"
#include "shared/logger.h"

namespace vantle {

QCoro::Task<> runBootstrap(BootstrapScreenState& state) {
    try {
        const InstallResult result =
            co_await runInstall([&state](const InstallProgress& event) { state.applyProgress(event); });
        state.applyRunning();
        co_await launchApp(result.appPath);
        co_await cleanupStrayInstallerCopy();
        co_await QCoro::sleepFor(std::chrono::milliseconds(600));
        log(QStringLiteral("exit(0)"));
        QCoreApplication::exit(0);
        co_return;
    } catch (const std::exception& error) {
        log(QStringLiteral("install/launch failed"), error);
        state.applyFailure(error);
    }
    // The window was closed during the run: it has wound down (temporaries removed, a
    // started placement finished or rolled back) and nothing was launched.
    if (Cancellation::instance().requested()) {
        log(QStringLiteral("window closed — installation stopped, nothing launched; exit(1)"));
        QCoreApplication::exit(1);
    }
}

}  // namespace vantle
