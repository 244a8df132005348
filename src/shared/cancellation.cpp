/*
 * Passes a request from parent to child through a signal, and turns it into an exception where
 * check is called.
 */
#include "shared/cancellation.h"

namespace vantle {

Cancellation::Cancellation(const Cancellation* parent) {
    connect(parent, &Cancellation::requestedChanged, this, &Cancellation::request);
    // A parent requested earlier will not signal again.
    if (parent->requested()) request();
}

void Cancellation::request() {
    if (requested_.exchange(true)) return;
    Q_EMIT requestedChanged();
}

void Cancellation::check() const {
    if (requested_) throw CancelledFailure();
}

}  // namespace vantle
