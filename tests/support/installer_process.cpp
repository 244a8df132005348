/*
 * Starts the installer with an environment built on the test's own, follows its state through the
 * event loop, and ends it by signals. Standard output and errors share one channel, which output()
 * and describe() both drain, so text one has returned is missing from the other. pid() and the
 * signals concern the program started here, which is the wrapper when one is given.
 */
#include "support/installer_process.h"

#include <signal.h>

#include <QProcessEnvironment>

#include "support/async.h"

namespace vantle::test {

QString installerProgram() { return QStringLiteral(VANTLE_BUILD_DIR "/VantleStore.app/Contents/MacOS/VantleStore"); }

InstallerProcess::InstallerProcess(const QString& home, const QString& display, QStringList wrapper,
                                   const QString& pauseAt) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!pauseAt.isEmpty()) env.insert(QStringLiteral("VANTLE_PAUSE_AT"), pauseAt);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"),
               display.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xcb"));
    if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // The wrapper's arguments must name the installer themselves, as nothing appends it; start()
    // gets the list by reference, already shortened by takeFirst().
    if (wrapper.isEmpty())
        process_.start(installerProgram(), {});
    else
        process_.start(wrapper.takeFirst(), wrapper);
    process_.waitForStarted(10'000);
}

InstallerProcess::~InstallerProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

int InstallerProcess::waitForExit(int ms) {
    // Spinning the loop, unlike a blocking wait, keeps timers and servers on this thread working
    // meanwhile.
    if (!waitUntil([this] { return process_.state() == QProcess::NotRunning; }, ms)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
}

void InstallerProcess::terminate() { ::kill(pid_t(process_.processId()), SIGTERM); }

std::string InstallerProcess::describe() {
    QByteArray text = "installer output:\n" + process_.readAll();
    if (process_.state() == QProcess::NotRunning) {
        text += "\ninstaller ended with status " + QByteArray::number(process_.exitCode());
        return text.toStdString();
    }
    QProcess debugger;
    debugger.setProcessChannelMode(QProcess::MergedChannels);
    // timeout ends gdb after 30 seconds, inside the 40 allowed below, so a stuck debugger cannot
    // hold the test.
    debugger.start(QStringLiteral("timeout"),
                   {QStringLiteral("30"), QStringLiteral("gdb"), QStringLiteral("-p"), QString::number(pid()),
                    QStringLiteral("-batch"), QStringLiteral("-ex"), QStringLiteral("thread apply all bt")});
    if (debugger.waitForFinished(40'000)) text += "\ninstaller still running, its threads:\n" + debugger.readAll();
    return text.toStdString();
}

void InstallerProcess::killHard() {
    ::kill(pid_t(process_.processId()), SIGKILL);
    process_.waitForFinished(10'000);
}

}  // namespace vantle::test
