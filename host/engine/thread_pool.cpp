#include "engine/thread_pool.h"

#include <chrono>

namespace hostsim {
namespace {

// How long a thread looks out for what it waits for before it sleeps:
// longer than a factorization and solve between two assemblies of a system
// of a thousand devices (about 0.5 ms), since a worker that slept costs a
// wake-up at each iteration (bank_1000 on 2 threads: 2.3 s with 0.5 ms of
// spinning, 1.8 s with 3 ms).
constexpr auto kSpinTime = std::chrono::microseconds(3000);

// Spins until `ready()` or kSpinTime has passed; yields now and then, so
// that a thread that is not spinning gets the core when there are fewer
// cores than threads.
template <typename Ready>
bool spin_until(const Ready& ready) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
}

}  // namespace

ThreadPool::ThreadPool(unsigned threads) {
    for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
}

ThreadPool::~ThreadPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void ThreadPool::run_job(const Job& job) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        done_.store(0, std::memory_order_relaxed);
        ++generation_;
        published_.store(generation_, std::memory_order_release);
    }
    wake_.notify_all();
    job.call(job.part, 0);
    if (spin_for_workers()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == workers_.size(); });
}

bool ThreadPool::spin_for_workers() const {
    return spin_until([&] { return done_.load(std::memory_order_acquire) == workers_.size(); });
}

void ThreadPool::spin_for_job(std::uint64_t seen) const {
    spin_until([&] { return published_.load(std::memory_order_acquire) != seen; });
}

void ThreadPool::work(unsigned part) {
    std::uint64_t seen = 0;
    for (;;) {
        spin_for_job(seen);
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const Job job = job_;
        lock.unlock();
        job.call(job.part, part);
        // The last worker to finish wakes the caller, under the mutex so
        // that the wake-up cannot fall between its test and its wait.
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == workers_.size()) {
            const std::lock_guard<std::mutex> relock(mutex_);
            finished_.notify_one();
        }
    }
}

}  // namespace hostsim
