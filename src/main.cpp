// Process entry: the release target, the banner, the window, and the sequence it shows.
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <optional>

#include "app/bootstrap_sequence.h"
#include "app/installer_app.h"
#include "app/loop_watch.h"
#include "build_config.h"
#include "shared/logger.h"
#include "shared/termination_signals.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // While TZ is unset, glibc's mktime reads /etc/localtime again on every call, under a
    // lock; the archive reader converts every entry's time with it (each extraction worker
    // reads all 20,000 headers of a large app). The same zone named once is read once.
    // Set before any thread exists; a TZ of the user's own stays.
    ::setenv("TZ", ":/etc/localtime", 0);
#endif
    QApplication application(argc, argv);
    vantle::InstallerApp::configure(application);
    // The sequence decides when the process ends, also after the window was closed.
    QApplication::setQuitOnLastWindowClosed(false);
    const vantle::ReleaseTarget target = vantle::config::builtReleaseTarget();
    vantle::log(QStringLiteral("=== vantle-store installer start target=%1 ===").arg(target.appId));
    vantle::InstallerApp app(target.appId);
    // A logout, a terminal closing or a kill is taken as closing the window, so the run
    // winds down the same safe way.
    vantle::onTerminationSignals(app.screen(), {SIGTERM, SIGINT, SIGHUP}, [&app] { app.screen().close(); });
    std::optional<vantle::LoopWatch> watch;
    if constexpr (vantle::config::watchLoop) watch.emplace();
    app.start([&target, &watch](vantle::BootstrapScreenState& state) {
        return vantle::runBootstrap(target, state, watch ? &*watch : nullptr);
    });
    app.show();
    return QApplication::exec();
}
