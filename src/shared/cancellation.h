// Process-wide request to give up the installation (the user closed the window).
// Network transfers and external programs that are waited for watch it.
#pragma once

#include <QObject>

#include "shared/failures.h"

namespace vantle {

class Cancellation : public QObject {
    Q_OBJECT
public:
    static Cancellation& instance();
    bool requested() const { return requested_; }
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
    QString text() const override { return QStringLiteral("Cancelled: the installer window was closed"); }
};

}  // namespace vantle
