// What the release tooling refuses because the release would break, or is not allowed
// (exit 3), as against bad usage (2), a failing store (4, any other StateFailure) and a
// bucket changed meanwhile (5).
#pragma once

#include "shared/failures.h"

namespace vantle::publish {

class Refused : public StateFailure {
public:
    explicit Refused(QString message) : StateFailure(std::move(message)) {}
};

// A value given that no command takes: an option out of range, a name of the wrong form.
class UsageFailure : public StateFailure {
public:
    explicit UsageFailure(QString message) : StateFailure(std::move(message)) {}
};

// A conditional write lost to another writer (exit 5): nothing was changed, and running
// the command again reads the new state.
class BucketChanged : public StateFailure {
public:
    explicit BucketChanged(QString message) : StateFailure(std::move(message)) {}
};

}  // namespace vantle::publish
