// A request to give up an installation, made when the user closes the window. The
// bootstrap sequence owns one per run and passes it to the steps that can stop early
// (network transfers, external programs, work on the pool); each watches only the token
// it was given. A step that must stop its own parts on a failure of theirs makes a child:
// requested with its parent, but requesting it leaves the parent alone.
#pragma once

#include <QObject>
#include <atomic>

#include "shared/failures.h"

namespace vantle {

class Cancellation : public QObject {
    Q_OBJECT
public:
    Cancellation() = default;
    explicit Cancellation(const Cancellation* parent);  // a child; outlived by its parent
    // Any thread may read it; requests come from the loop's thread.
    bool requested() const { return requested_; }
    // Idempotent; the first call emits requestedChanged.
    void request();
    // Throws CancelledFailure when cancellation has been requested.
    void check() const;

Q_SIGNALS:
    void requestedChanged();

private:
    std::atomic<bool> requested_{false};
};

class CancelledFailure : public Failure {
public:
    CancelledFailure()
        : Failure("Cancelled", FailureCode::cancelled, QStringLiteral("the installer window was closed")) {}
};

}  // namespace vantle
