// A request to give up an installation, made when the user closes the window. The
// bootstrap sequence owns one per run and passes it to the steps that can stop early
// (network transfers, external programs); each watches only the token it was given.
#pragma once

#include <QObject>

#include "shared/failures.h"

namespace vantle {

class Cancellation : public QObject {
    Q_OBJECT
public:
    Cancellation() = default;
    bool requested() const { return requested_; }
    // Idempotent; the first call emits requestedChanged.
    void request();
    // Throws CancelledFailure when cancellation has been requested.
    void check() const;

Q_SIGNALS:
    void requestedChanged();

private:
    bool requested_ = false;
};

class CancelledFailure : public Failure {
public:
    CancelledFailure()
        : Failure("Cancelled", FailureCode::cancelled, QStringLiteral("the installer window was closed")) {}
};

}  // namespace vantle
