#pragma once

// The one way threads share state here: a mutex whose guarded members clang's thread-safety
// analysis checks (-Wthread-safety), a value reachable only under its lock, and one ordered,
// bounded, closable queue for handing work from thread to thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#if defined(__clang__)
#define VX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VX_THREAD_ANNOTATION(x)
#endif
#define VX_CAPABILITY(x) VX_THREAD_ANNOTATION(capability(x))
#define VX_SCOPED_CAPABILITY VX_THREAD_ANNOTATION(scoped_lockable)
#define VX_GUARDED_BY(x) VX_THREAD_ANNOTATION(guarded_by(x))
#define VX_REQUIRES(...) VX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VX_ACQUIRE(...) VX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VX_RELEASE(...) VX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VX_EXCLUDES(...) VX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace vx {

// std::mutex as the analysis sees it. Waiting on a condition happens with the mutex held, as
// the caller wrote it: `while (!ready) mu.wait(changed);`.
class VX_CAPABILITY("mutex") Mutex {
  public:
    void lock() VX_ACQUIRE() { mu_.lock(); }
    void unlock() VX_RELEASE() { mu_.unlock(); }
    bool tryLock() VX_THREAD_ANNOTATION(try_acquire_capability(true)) { return mu_.try_lock(); }

    void wait(std::condition_variable& changed) VX_REQUIRES(this) {
        std::unique_lock lock(mu_, std::adopt_lock);
        changed.wait(lock);
        lock.release();
    }
    // False once the deadline has passed.
    bool waitUntil(std::condition_variable& changed, std::chrono::steady_clock::time_point deadline)
        VX_REQUIRES(this) {
        std::unique_lock lock(mu_, std::adopt_lock);
        const bool woken = changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }

  private:
    std::mutex mu_;
};

// Holds a Mutex for its scope.
class VX_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) VX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() VX_RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mu_;
};

// A value that only code holding its lock can reach: `with` runs a function on it, `when`
// first waits until a condition on it holds. Every change wakes the waiters.
template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class Use>
    decltype(auto) with(Use&& use) {
        WakeOnExit wake{changed_};
        MutexLock lock(mu_);
        return use(value_);
    }

    template <class Ready, class Use>
    decltype(auto) when(Ready&& ready, Use&& use) {
        WakeOnExit wake{changed_};
        MutexLock lock(mu_);
        while (!ready(value_)) mu_.wait(changed_);
        return use(value_);
    }

  private:
    // Waiters are woken after the lock is given back, so they do not wake into a held lock.
    struct WakeOnExit {
        std::condition_variable& changed;
        ~WakeOnExit() { changed.notify_all(); }
    };

    Mutex mu_;
    std::condition_variable changed_;
    T value_ VX_GUARDED_BY(mu_);
};

// A first-in first-out queue between threads, bounded so a fast producer waits for a slow
// consumer instead of filling memory, and closable so neither side waits forever at the end.
template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(size_t capacity = std::numeric_limits<size_t>::max())
        : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room. False when the queue is closed: the item is dropped.
    bool push(T item) VX_EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            while (!closed_ && items_.size() >= capacity_) mu_.wait(changed_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
        return true;
    }

    // Waits for an item. Nothing once the queue is closed and empty.
    std::optional<T> pop() VX_EXCLUDES(mu_) {
        std::optional<T> item;
        {
            MutexLock lock(mu_);
            while (!closed_ && items_.empty()) mu_.wait(changed_);
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        changed_.notify_all();
        return item;
    }

    // No more items: pushes fail, pops take what is left and then get nothing.
    void close() VX_EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    // Closes and drops what has not been taken.
    void closeAndClear() VX_EXCLUDES(mu_) {
        std::deque<T> dropped;
        {
            MutexLock lock(mu_);
            closed_ = true;
            dropped.swap(items_);
        }
        changed_.notify_all();
    }

  private:
    const size_t capacity_;
    Mutex mu_;
    std::condition_variable changed_;
    std::deque<T> items_ VX_GUARDED_BY(mu_);
    bool closed_ VX_GUARDED_BY(mu_) = false;
};

}  // namespace vx
