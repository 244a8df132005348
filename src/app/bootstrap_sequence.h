// The installer's whole job after start-up: install, launch, end the process; or
// show the failure and stay open until the window is closed. The sequence is the one
// place that ends the process: 0 after a launch, 1 once the window was closed.
#pragma once

#include <QCoroTask>

#include "shared/release_target.h"

namespace vantle {

class BootstrapScreenState;
class LoopWatch;

// Both must outlive the task; so must watch, when given: told each phase, it is logged
// ("[loop] …") before the process ends.
QCoro::Task<> runBootstrap(const ReleaseTarget& target, BootstrapScreenState& state, LoopWatch* watch = nullptr);

}  // namespace vantle
