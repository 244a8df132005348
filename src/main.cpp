// Process entry: the banner, the window, and the bootstrap sequence it starts.
#include <signal.h>

#include <QApplication>

#include "app/bootstrap_sequence.h"
#include "app/installer_app.h"
#include "build_config.h"
#include "shared/logger.h"
#include "shared/termination_signals.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    vantle::InstallerApp::configure(application);
    // The sequence decides when the process ends, also after the window was closed.
    QApplication::setQuitOnLastWindowClosed(false);
    vantle::log(QStringLiteral("=== vantle-store installer start target=corvane ==="));
    vantle::InstallerApp app(QString::fromLatin1(vantle::config::appId), &vantle::runBootstrap);
    // A logout, a terminal closing or a kill is taken as closing the window, so the run
    // winds down the same safe way.
    vantle::onTerminationSignals(app.screen(), {SIGTERM, SIGINT, SIGHUP}, [&app] { app.screen().close(); });
    app.show();
    return QApplication::exec();
}
