// What the release tooling refuses because the release would break, or is not allowed
// (exit 3), as against bad usage (2) and a failing store (4).
#pragma once

#include "shared/failures.h"

namespace vantle::publish {

class Refused : public StateFailure {
public:
    explicit Refused(QString message) : StateFailure(std::move(message)) {}
};

}  // namespace vantle::publish
