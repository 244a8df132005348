#include "shared/process.h"

#include <QCoroProcess>
#include <QProcess>

#include "shared/cancellation.h"
#include "shared/failures.h"

namespace vantle {

QCoro::Task<ProcessOutcome> runToCompletion(QString program, QStringList arguments,
                                            const Cancellation* cancellation) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    if (cancellation) cancellation->check();
    const bool started = co_await qCoro(process).start(program, arguments);
    if (!started) throw ProgramStartFailure(program, arguments, process.errorString());
    QMetaObject::Connection stop;
    if (cancellation)
        stop = QObject::connect(cancellation, &Cancellation::requestedChanged, &process, [&process] { process.kill(); });
    co_await qCoro(process).waitForFinished(-1);  // no time-out: an extraction may take long
    QObject::disconnect(stop);
    if (cancellation) cancellation->check();
    ProcessOutcome outcome;
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.standardError = QString::fromLocal8Bit(process.readAllStandardError());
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
