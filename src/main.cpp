// Process entry: the banner, the window, and the bootstrap sequence it starts.
#include <QApplication>

#include "app/bootstrap_sequence.h"
#include "app/installer_app.h"
#include "build_config.h"
#include "shared/logger.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    vantle::InstallerApp::configure(application);
    // The sequence decides when the process ends, also after the window was closed.
    QApplication::setQuitOnLastWindowClosed(false);
    vantle::log(QStringLiteral("=== vantle-store installer start target=corvane ==="));
    vantle::InstallerApp app(QString::fromLatin1(vantle::config::appId), &vantle::runBootstrap);
    app.show();
    return QApplication::exec();
}
