// Work that reads and writes many files, spread over a few threads while the event loop
// keeps turning (the window keeps drawing, a closed window is heard).
#pragma once

#include <QCoroTask>
#include <cstddef>
#include <functional>

namespace vantle {

class Cancellation;

// Runs job(i) for every i in [0, count) on up to `threads` threads (0: as many as the
// machine has cores, at least two, at most four). The first exception a job throws stops
// the rest (jobs not yet begun are skipped) and leaves the await once every thread has
// stopped; so does a cancellation (CancelledFailure). Jobs must not touch Qt objects of
// the loop's thread.
QCoro::Task<> runParallel(std::size_t count, std::function<void(std::size_t)> job, const Cancellation& cancellation,
                          int threads = 0);

}  // namespace vantle
