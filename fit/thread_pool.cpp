/*
 * Spreads the calls of a for_each over the workers through one queue and blocks the caller until
 * the last has ended. mutex_ guards the queue, while each for_each counts its open jobs under a
 * mutex of its own.
 */
#include "thread_pool.h"

#include <atomic>
#include <exception>

namespace fit {

namespace {
// Set once in each worker; a worker that waited for queued jobs could block the thread they need.
thread_local bool inside_task = false;
}

ThreadPool::ThreadPool(unsigned threads) {
    for (unsigned k = 0; k < std::max(threads, 1u); ++k) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void ThreadPool::work() {
    inside_task = true;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop();
        }
        job();
    }
}

void ThreadPool::for_each(std::size_t n, const std::function<void(std::size_t)>& task) {
    // Here an exception ends the loop at once, whereas queued tasks all run before the first error
    // is thrown again.
    if (inside_task || n <= 1) {
        for (std::size_t k = 0; k < n; ++k) task(k);
        return;
    }
    std::mutex done_mutex;
    std::condition_variable done;
    std::size_t remaining = n;
    std::exception_ptr first_error;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < n; ++k) {
            queue_.push([&, k] {
                std::exception_ptr error;
                try {
                    task(k);
                } catch (...) {
                    error = std::current_exception();
                }
                // Notifying under the lock keeps the caller from returning and destroying done too
                // early.
                std::lock_guard done_lock(done_mutex);
                if (error && !first_error) first_error = error;
                if (--remaining == 0) done.notify_all();
            });
        }
    }
    wake_.notify_all();
    std::unique_lock lock(done_mutex);
    done.wait(lock, [&] { return remaining == 0; });
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace fit
