// Runs a coroutine to its end on a local event loop, bounded in time.
#pragma once

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "shared/blocking_wait.h"

namespace vantle::test {

// Runs a coroutine to its end, failing the test's run when it takes longer than limit.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return blockingWait(std::move(task), limit);
}

// Processes events for a while (animation frames, detached children settling).
inline void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes events until the condition holds; false when ms pass first.
inline bool waitUntil(const std::function<bool()>& condition, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        spin(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vantle::test
