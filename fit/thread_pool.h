// A fixed pool of worker threads for the fit's simulations.  Each task runs
// whole on one thread, so each simulation sees its own plug-in callbacks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace fit {

class ThreadPool {
public:
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs task(0) .. task(n - 1) and returns when all have ended.  Called
    // from inside a task it runs them in order on that thread, so tasks may
    // nest without waiting on one another.  The first exception a task
    // throws is thrown again here.
    void for_each(std::size_t n, const std::function<void(std::size_t)>& task);
    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

private:
    void work();
    std::vector<std::jthread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::queue<std::function<void()>> queue_;
    bool stopping_ = false;
};

}  // namespace fit
