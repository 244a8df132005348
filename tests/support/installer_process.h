// The real installer program of this build, run as a child process with a scratch
// HOME, for tests that need what only a process shows: signals, exit status, the window.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>

namespace vantle::test {

// The installer executable inside this build's bundle.
QString installerProgram();

class InstallerProcess {
public:
    // display empty: the offscreen platform; wrapper: a program (and its arguments) that
    // runs the installer; pauseAt: the pause point a test build stops at.
    explicit InstallerProcess(const QString& home, const QString& display = {}, QStringList wrapper = {},
                              const QString& pauseAt = {});
    ~InstallerProcess();  // kills it when still running
    InstallerProcess(const InstallerProcess&) = delete;
    InstallerProcess& operator=(const InstallerProcess&) = delete;

    // Exit status; -1 when it did not end in time, -2 when a signal ended it.
    int waitForExit(int ms = 90'000);
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }
    // SIGTERM, which the installer takes as its window being closed.
    void terminate();
    void killHard();
    QByteArray output() { return process_.readAll(); }
    // For a failed wait: its output so far, whether it still runs, and where each of its
    // threads stands when it does (a bounded debugger run).
    std::string describe();

private:
    QProcess process_;
};

}  // namespace vantle::test
