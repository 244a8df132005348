// External programs: run to completion on the event loop, or start detached.
// Programs get an argument list, never a shell command line.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace vantle {

class Cancellation;

struct ProcessOutcome {
    // Exit status; -1 when the program was ended by a signal.
    int exitCode = 0;
    // The last kStandardErrorKept bytes of standard error as text in the system's
    // encoding ("…" in front when more came).
    QString standardError;
    // The first kStandardOutputKept bytes of standard output, when asked for; else empty.
    QString standardOutput;
};

inline constexpr qsizetype kStandardErrorKept = 4096;
inline constexpr qsizetype kStandardOutputKept = 16384;

// Whether a program's standard output is kept or discarded.
enum class StandardOutput { discarded, kept };

// Descriptors that programs run to completion inherit (the install locks: the next
// installer then waits until such a child, orphaned by a killed run, has ended); up to
// four at once. Detached programs never inherit them.
void addDescriptorForChildren(int fd);
void removeDescriptorForChildren(int fd);

// Starts the program and waits, without blocking the loop, for it to exit. On Linux the
// program is also killed when this process dies.
// Throws ProgramStartFailure when it cannot be started, CancelledFailure (after
// killing it) when the given token is cancelled before or while it runs.
QCoro::Task<ProcessOutcome> runToCompletion(QString program, QStringList arguments,
                                            const Cancellation* cancellation = nullptr,
                                            StandardOutput output = StandardOutput::discarded);

// Starts the program as a process of its own session, with its standard streams on
// /dev/null, and returns once it has started. Throws ProgramStartFailure.
void startDetached(const QString& program, const QStringList& arguments);

}  // namespace vantle
