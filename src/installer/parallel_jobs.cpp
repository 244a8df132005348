/*
 * Runs a job for the indices below count on a few threads while the awaiting coroutine polls on a
 * timer, which leaves its own thread free between polls. Workers claim indices from a shared
 * counter; a failure or a cancellation stops further claims, but a job already running is left to
 * finish.
 */
#include "installer/parallel_jobs.h"

#include <QCoroTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/cancellation.h"

namespace vantle {
namespace {

// The threads and what they share; joined on every way out, a destroyed await included.
class Workers {
public:
    Workers(std::size_t count, std::function<void(std::size_t)> job, int threads)
        : count_(count), job_(std::move(job)) {
        // An unknown core count is reported as 0 and becomes 2; 16 cores become 4.
        const int cores = int(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
        const std::size_t wanted = std::size_t(threads > 0 ? threads : cores);
        // Counted before any starts: a thread may finish (and count itself out) while the
        // next one is still being made.
        const int started = int(std::min(wanted, count_));
        running_ = started;
        for (int i = 0; i < started; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Workers() {
        stop_ = true;
        // Blocks until the jobs in progress return, as they use this object's members.
        for (std::thread& thread : threads_) thread.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    bool finished() const { return running_.load() == 0; }
    void stop() { stop_ = true; }
    void rethrow() {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void work() {
        // The atomic increment gives each index to one thread only.
        for (std::size_t i = next_++; i < count_ && !stop_; i = next_++) {
            try {
                job_(i);
            } catch (...) {
                const std::lock_guard lock(mutex_);
                // Later failures are dropped.
                if (!failure_) failure_ = std::current_exception();
                stop_ = true;
            }
        }
        // Comes last, so once the count reads 0 failure_ is final and rethrow needs no lock.
        --running_;
    }

    const std::size_t count_;
    const std::function<void(std::size_t)> job_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> running_{0};
    std::mutex mutex_;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace

QCoro::Task<> runParallel(std::size_t count, std::function<void(std::size_t)> job, const Cancellation& cancellation,
                          int threads) {
    cancellation.check();
    if (count == 0) co_return;
    Workers workers(count, std::move(job), threads);
    while (!workers.finished()) {
        if (cancellation.requested()) workers.stop();
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    // Checked first, so a cancelled run reports the cancellation even if a job failed too.
    cancellation.check();
    workers.rethrow();
}

}  // namespace vantle
