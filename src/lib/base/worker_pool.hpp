#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {

// A fixed set of threads that run posted jobs in order of arrival. The destructor lets running
// jobs end, drops the ones not started and joins every thread, so it must not run on one of them.
class WorkerPool {
  public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job);

  private:
    void work();

    std::mutex mu_;
    std::condition_variable available_;
    std::deque<std::function<void()>> jobs_;  // guarded by mu_
    bool closed_ = false;                     // guarded by mu_
    std::vector<std::thread> threads_;
};

}  // namespace vx
