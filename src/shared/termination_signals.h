// Signals that ask a program to stop, turned into a call on the event loop, so a
// program stopped from outside winds down through its normal path.
#pragma once

#include <QObject>
#include <functional>
#include <initializer_list>

namespace vantle {

// From now on each of the signals calls handler on the loop of context's thread (once
// per delivery). Call once per process.
void onTerminationSignals(QObject& context, std::initializer_list<int> signals, std::function<void()> handler);

}  // namespace vantle
