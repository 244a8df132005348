// The process's one pool of worker threads. Work that walks, reads, hashes or writes
// many files (or waits on a store) runs there, never on the loop's thread, so the window
// keeps drawing and a closed window is heard. A thread is made whenever work arrives and
// none is idle, up to a cap no run reaches, so a job that waits for other jobs never
// waits for a thread; idle threads stay for the next work and end with the process.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace vantle {

class Cancellation;

// One piece of work on the pool, whose end a thread may wait for.
class PoolJob {
public:
    PoolJob() = default;  // no work: already finished
    explicit PoolJob(std::function<void()> work);
    ~PoolJob();  // waits for the work to end
    PoolJob(PoolJob&&) noexcept = default;
    PoolJob& operator=(PoolJob&& other) noexcept;

    // Blocks until the work has ended; then rethrows what it threw, once.
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Tasks of one step, run on the pool while the loop's thread awaits them all. Stopping
// (or the token it was given) sets stopped(), which tasks read between their steps.
// Post and await on the loop's thread; tasks may call stop() and stopped() anywhere.
class WorkGroup : public QObject {
    Q_OBJECT
public:
    explicit WorkGroup(const Cancellation& cancellation);
    ~WorkGroup() override;  // stops, then waits for every task to end
    WorkGroup(const WorkGroup&) = delete;
    WorkGroup& operator=(const WorkGroup&) = delete;

    // A task that throws stops the group; the first exception is kept.
    void post(std::function<void()> task);
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }
    // Awaits the end of every task posted; then rethrows the first task's exception, or
    // throws CancelledFailure when the token was requested.
    QCoro::Task<> finished();
    // Blocks until every task posted has ended.
    void join();

private:
    struct Drained;

    const Cancellation& cancellation_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    std::exception_ptr failure_;
    // The awaiter of finished(), resumed on its own thread once the last task ends, and
    // the object of that thread whose events resume it.
    std::coroutine_handle<> waiter_;
    QObject* waiterThread_ = nullptr;
    // Gone with the group: a resumption still queued when an unfinished await is destroyed
    // with its group is dropped.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// Runs job(i) for every i in [0, count) on up to `threads` pool threads (0: as many as
// the machine has cores, at least two, at most four). The first exception a job throws
// stops the rest (jobs not yet begun are skipped) and leaves the await once every job
// begun has ended; so does a cancellation (CancelledFailure). Jobs must not touch Qt
// objects of the loop's thread.
QCoro::Task<> runParallel(std::size_t count, std::function<void(std::size_t)> job, const Cancellation& cancellation,
                          int threads = 0);

// One step of work on a pool thread, awaited on the loop's thread; then rethrows what it
// threw, or CancelledFailure when the token was requested. The work itself is not cut
// short: it reads the token where it can stop.
QCoro::Task<> runOnPool(std::function<void()> work, const Cancellation& cancellation);

}  // namespace vantle
