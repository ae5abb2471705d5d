#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "base/sync.hpp"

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

    BoundedQueue<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
};

}  // namespace vx
