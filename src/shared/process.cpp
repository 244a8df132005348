#include "shared/process.h"

#include <fcntl.h>
#include <signal.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

#include <QCoroProcess>
#include <QProcess>
#include <array>

#include "shared/cancellation.h"
#include "shared/failures.h"

namespace vantle {
namespace {

// The locks held: at most one per user and one per install root.
std::array<int, 4> descriptorsForChildren{-1, -1, -1, -1};

}  // namespace

void addDescriptorForChildren(int fd) {
    for (int& slot : descriptorsForChildren)
        if (slot < 0) {
            slot = fd;
            return;
        }
}

void removeDescriptorForChildren(int fd) {
    for (int& slot : descriptorsForChildren)
        if (slot == fd) slot = -1;
}

QCoro::Task<ProcessOutcome> runToCompletion(QString program, QStringList arguments, const Cancellation* cancellation,
                                            StandardOutput output) {
    QProcess process;
    // Only the head of standard output is kept; the rest is read and dropped.
    QByteArray outputHead;
    if (output == StandardOutput::discarded)
        process.setStandardOutputFile(QProcess::nullDevice());
    else
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
            const QByteArray more = process.readAllStandardOutput();
            outputHead += more.left(kStandardOutputKept - outputHead.size());
        });
    process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: only async-signal-safe calls.
    const std::array<int, 4> inherited = descriptorsForChildren;
    process.setChildProcessModifier([inherited] {
        for (const int fd : inherited)
            if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
#ifdef Q_OS_LINUX
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    });
    // Only the tail of standard error is kept: a chatty child cannot fill our memory.
    QByteArray errorTail;
    bool truncated = false;
    const auto takeStandardError = [&](qsizetype keepUpTo) {
        errorTail += process.readAllStandardError();
        if (errorTail.size() <= keepUpTo) return;
        errorTail = errorTail.right(kStandardErrorKept);
        truncated = true;
    };
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { takeStandardError(2 * kStandardErrorKept); });
    if (cancellation) cancellation->check();
    const bool started = co_await qCoro(process).start(program, arguments);
    if (!started) throw ProgramStartFailure(program, arguments, process.errorString());
    QMetaObject::Connection stop;
    if (cancellation)
        stop =
            QObject::connect(cancellation, &Cancellation::requestedChanged, &process, [&process] { process.kill(); });
    co_await qCoro(process).waitForFinished(-1);  // no time-out: copying a large bundle may take long
    QObject::disconnect(stop);
    if (cancellation) cancellation->check();
    ProcessOutcome outcome;
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    takeStandardError(kStandardErrorKept);
    outcome.standardError = (truncated ? QStringLiteral("…") : QString()) + QString::fromLocal8Bit(errorTail);
    if (output == StandardOutput::kept) {
        const QByteArray rest = process.readAllStandardOutput();
        outputHead += rest.left(kStandardOutputKept - outputHead.size());
        outcome.standardOutput = QString::fromLocal8Bit(outputHead);
    }
    co_return outcome;
}

void startDetached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Qt's detached start forks twice and calls setsid(): the child has a session of its
    // own and outlives us.
    qint64 pid = 0;
    if (!process.startDetached(&pid)) throw ProgramStartFailure(program, arguments, process.errorString());
}

}  // namespace vantle
