#include "shared/worker_pool.h"

#include <QAbstractEventDispatcher>
#include <algorithm>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "shared/cancellation.h"

namespace vantle {
namespace {

// Far above what one run posts at once (a few extraction workers, a few copy threads,
// the download's writer, a few uploads and their waiter).
constexpr int kMaxThreads = 64;

class Pool {
public:
    static Pool& instance() {
        // Never destroyed: threads may still be parked when the process ends.
        static Pool* pool = new Pool;
        return *pool;
    }

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // A woken thread counts as idle until it takes the lock again, so idle_ is held against
        // the queue's length: with one idle thread, a second quick post sees 1 < 2 and starts
        // another.
        if (idle_ < int(queue_.size()) && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { serve(); }).detach();
        }
        wake_.notify_one();
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();  // never throws: every poster catches inside its work
            // Frees what the work captured while the lock is still open, so no capture's
            // destructor runs under it.
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    int threads_ = 0;
    int idle_ = 0;
};

// Taken by a pool thread while it posts a resumption and by the loop's thread before it
// reads one: the event queue orders the two already, but inside Qt, where the thread
// sanitizer cannot see it.
std::mutex& resumptionHandoff() {
    static std::mutex handoff;
    return handoff;
}

}  // namespace

struct PoolJob::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
};

PoolJob::PoolJob(std::function<void()> work) : state_(std::make_shared<State>()) {
    Pool::instance().post([state = state_, work = std::move(work)] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard lock(state->mutex);
        state->failure = failure;
        state->done = true;
        state->ended.notify_all();
    });
}

PoolJob::~PoolJob() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->done; });
}

PoolJob& PoolJob::operator=(PoolJob&& other) noexcept {
    if (this != &other) {
        // old's destructor waits at the end of this block, when state_ already holds the other's
        // work; a failure of the old work is dropped.
        PoolJob old(std::move(*this));  // waits for the work it held
        state_ = std::move(other.state_);
    }
    return *this;
}

void PoolJob::wait() {
    if (!state_) return;
    std::exception_ptr failure;
    {
        std::unique_lock lock(state_->mutex);
        state_->ended.wait(lock, [this] { return state_->done; });
        std::swap(failure, state_->failure);
    }
    if (failure) std::rethrow_exception(failure);
}

WorkGroup::WorkGroup(const Cancellation& cancellation) : cancellation_(cancellation) {
    // The connection below hears only later signals, so an earlier request is read here.
    if (cancellation.requested()) stop();
    connect(&cancellation, &Cancellation::requestedChanged, this, [this] { stop(); });
}

WorkGroup::~WorkGroup() {
    stop();
    {
        const std::lock_guard lock(mutex_);
        waiter_ = {};  // an await destroyed unfinished is not resumed
    }
    join();
}

void WorkGroup::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        ++running_;
    }
    Pool::instance().post([this, task = std::move(task)] {
        try {
            if (!stopped_) task();
        } catch (...) {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stopped_ = true;
        }
        const std::lock_guard lock(mutex_);
        if (--running_ > 0) return;
        idle_.notify_all();
        if (!waiter_) return;
        // Resumed by an event of the awaiting thread's dispatcher, never of the group: the
        // resumed coroutine usually destroys the group, which must not happen inside an
        // event the group itself is being delivered.
        const std::lock_guard turn(resumptionHandoff());
        QMetaObject::invokeMethod(
            waiterThread_,
            [waiter = std::exchange(waiter_, {}), alive = std::weak_ptr<char>(alive_)] {
                { const std::lock_guard turn(resumptionHandoff()); }
                if (!alive.expired()) waiter.resume();
            },
            Qt::QueuedConnection);
    });
}

// Suspends the awaiter of finished() while tasks run, under the group's lock, so the last
// task's end cannot slip between the check and the suspension.
struct WorkGroup::Drained {
    WorkGroup& group;
    bool await_ready() {
        const std::lock_guard lock(group.mutex_);
        return group.running_ == 0;
    }
    bool await_suspend(std::coroutine_handle<> waiter) {
        const std::lock_guard lock(group.mutex_);
        if (group.running_ == 0) return false;
        group.waiter_ = waiter;
        group.waiterThread_ = QAbstractEventDispatcher::instance();
        Q_ASSERT(group.waiterThread_);  // awaited on a thread with an event loop
        return true;
    }
    void await_resume() {}
};

QCoro::Task<> WorkGroup::finished() {
    co_await Drained{*this};
    std::exception_ptr failure;
    {
        const std::lock_guard lock(mutex_);
        std::swap(failure, failure_);
    }
    if (failure) std::rethrow_exception(failure);
    cancellation_.check();
}

void WorkGroup::join() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

QCoro::Task<> runParallel(std::size_t count, std::function<void(std::size_t)> job, const Cancellation& cancellation,
                          int threads) {
    cancellation.check();
    if (count == 0) co_return;
    // hardware_concurrency() may return 0, which becomes 2. With 4 threads and a count of 3, three
    // tasks are posted.
    const int cores = int(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    const std::size_t workers = std::min(std::size_t(threads > 0 ? threads : cores), count);
    WorkGroup group(cancellation);
    std::atomic<std::size_t> next{0};
    for (std::size_t w = 0; w < workers; ++w)
        group.post([&group, &next, &job, count] {
            // next++ gives each index to one worker; an index drawn after a stop is dropped unrun.
            for (std::size_t i = next++; i < count && !group.stopped(); i = next++) job(i);
        });
    co_await group.finished();
}

QCoro::Task<> runOnPool(std::function<void()> work, const Cancellation& cancellation) {
    co_await runParallel(
        1, [&work](std::size_t) { work(); }, cancellation, 1);
}

}  // namespace vantle
