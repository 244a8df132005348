#include "shared/cancellation.h"

namespace vantle {

void Cancellation::request() {
    if (requested_) return;
    requested_ = true;
    Q_EMIT requestedChanged();
}

void Cancellation::check() const {
    if (requested_) throw CancelledFailure();
}

}  // namespace vantle
