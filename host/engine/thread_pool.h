// A fixed set of threads that run the parts of one job at a time, the
// calling thread among them: the devices' Evaluate calls of one assembly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace hostsim {

class ThreadPool {
public:
    // `threads` in all, the caller's among them: threads - 1 are started.
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs part(t) once for each t in [0, threads()) and returns once all
    // are done: part 0 on the calling thread, part t on the same worker at
    // every job, so that what a part touches stays in one core's cache from
    // one job to the next.  A part must not throw.  One job at a time.
    template <typename Part>
    void run(const Part& part) {
        run_job({[](const void* p, unsigned t) { (*static_cast<const Part*>(p))(t); }, &part});
    }

    // Within a job's part: spins until ready(), which another part of the
    // same job brings about (that part's thread is at work meanwhile).
    template <typename Ready>
    void wait_in_job(const Ready& ready) const {
        spin(ready, [] { return false; });
    }

private:
    // Spins until ready() (true) or expired() (false), yielding the core
    // every pauses_per_yield_ pauses, so that a thread that is not spinning
    // gets it when there are fewer cores than threads.
    template <typename Ready, typename Expired>
    bool spin(const Ready& ready, const Expired& expired) const {
        for (;;) {
            for (unsigned k = 0; k < pauses_per_yield_; ++k) {
                if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (expired()) return false;
            std::this_thread::yield();
        }
    }

    struct Job {
        void (*call)(const void* part, unsigned t) = nullptr;
        const void* part = nullptr;
    };
    void run_job(const Job& job);
    void work(unsigned part);
    // spin() until ready() or a while has passed (thread_pool.cpp).
    template <typename Ready>
    bool spin_a_while(const Ready& ready) const;
    // Looks out a short while for a job after `seen` before the worker
    // sleeps: a Newton iteration's next assembly follows soon.
    void spin_for_job(std::uint64_t seen) const;
    // The same for the workers' parts of the present job.
    bool spin_for_workers() const;

    const unsigned pauses_per_yield_;  // while spinning
    std::mutex mutex_;
    std::condition_variable wake_;      // a job is published, or the pool stops
    std::condition_variable finished_;  // every worker did its part
    Job job_;
    std::uint64_t generation_ = 0;  // jobs published
    bool stopping_ = false;
    std::atomic<std::uint64_t> published_{0};
    std::atomic<unsigned> done_{0};  // workers done with the present job
    std::vector<std::thread> workers_;
};

}  // namespace hostsim
