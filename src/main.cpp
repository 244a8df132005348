// Process entry: the banner, the window, and the bootstrap sequence it starts.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/bootstrap_sequence.h"
#include "app/installer_app.h"
#include "build_config.h"
#include "shared/logger.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (a logout, a terminal closing) are taken as closing the
// window, so a run stopped from outside winds down the same safe way.
void closeOnTermination(QWidget& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    vantle::InstallerApp::configure(application);
    // The sequence decides when the process ends, also after the window was closed.
    QApplication::setQuitOnLastWindowClosed(false);
    vantle::log(QStringLiteral("=== vantle-store installer start target=corvane ==="));
    vantle::InstallerApp app(QString::fromLatin1(vantle::config::appId), &vantle::runBootstrap);
    closeOnTermination(app.screen());
    app.show();
    return QApplication::exec();
}
