// Waiting for a coroutine from code that is not one (command-line tools, benchmarks).
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace vantle {

// Runs the task to its end on a nested event loop; gives its result or rethrows its
// failure. (QCoro's waitFor never returns when the task throws, and loses the failure.)
// With a limit (tests), throws std::runtime_error when the task has not ended by then.
template <typename T>
T blockingWait(QCoro::Task<T> task, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto driver = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = true;
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = driver();
    if (limit) QTimer::singleShot(*limit, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    if (!done) throw std::runtime_error("the task did not finish in time");
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vantle
