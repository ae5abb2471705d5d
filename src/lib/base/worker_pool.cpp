#include "base/worker_pool.hpp"

namespace vx {

WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    jobs_.closeAndClear();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> job) {
    (void)jobs_.push(std::move(job));
}

void WorkerPool::work() {
    while (auto job = jobs_.pop()) (*job)();
}

}  // namespace vx
