#include "engine/thread_pool.h"

#include <algorithm>
#include <chrono>
#if defined(__linux__)
#  include <sched.h>
#endif

namespace hostsim {
namespace {

// How long a thread looks out for what it waits for before it sleeps:
// longer than a factorization and solve between two assemblies of a system
// of a thousand devices (about 0.5 ms), since a worker that slept costs a
// wake-up at each iteration (bank_1000 on 2 threads: 2.3 s with 0.5 ms of
// spinning, 1.8 s with 3 ms).
constexpr auto kSpinTime = std::chrono::microseconds(3000);

// The CPUs this process may run on.
unsigned usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// A thread that has a core of its own yields rarely: a yield is a system
// call, and a job published meanwhile waits for it to return (charge bank
// of 1000 devices, 2 threads on 2 cores: 1.080 s yielding every 64 pauses,
// 1.052 s every 4096).  Where threads outnumber the cores, often.
constexpr unsigned kPausesPerYieldAlone = 4096;
constexpr unsigned kPausesPerYieldShared = 64;

}  // namespace

ThreadPool::ThreadPool(unsigned threads)
    : pauses_per_yield_(threads <= usable_cpus() ? kPausesPerYieldAlone : kPausesPerYieldShared) {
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

template <typename Ready>
bool ThreadPool::spin_a_while(const Ready& ready) const {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    return spin(ready, [until] { return std::chrono::steady_clock::now() > until; });
}

bool ThreadPool::spin_for_workers() const {
    return spin_a_while([&] { return done_.load(std::memory_order_acquire) == workers_.size(); });
}

void ThreadPool::spin_for_job(std::uint64_t seen) const {
    spin_a_while([&] { return published_.load(std::memory_order_acquire) != seen; });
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
