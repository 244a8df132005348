/*
 * A 5 ms timer records the longest time between ticks: work that blocks the thread delays the next
 * tick and so shows up as a gap.
 */
#include "support/loop_checker.h"

#include <algorithm>

namespace vantle::test {

LoopChecker::LoopChecker() {
    clock_.start();
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
        ++ticks_;
    });
    timer_.start();
}

std::chrono::milliseconds LoopChecker::longestGap() const {
    return std::chrono::milliseconds(std::max(longest_, clock_.elapsed() - last_));
}

}  // namespace vantle::test
