// The installer's whole job after start-up: install, launch, end the process; or
// show the failure and stay open.
#pragma once

#include <QCoroTask>

namespace vantle {

class BootstrapScreenState;

QCoro::Task<> runBootstrap(BootstrapScreenState& state);

}  // namespace vantle
