#include "base/worker_pool.hpp"

namespace vx {

WorkerPool::WorkerPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        jobs_.clear();
    }
    available_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        jobs_.push_back(std::move(job));
    }
    available_.notify_one();
}

void WorkerPool::work() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            available_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
            if (closed_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace vx
