#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <stop_token>
#include "base/sync.hpp"

namespace vx {

// The text of a cancelled run, shared by every place that notices it.
inline constexpr const char* kCancelledMessage = "context canceled";

// The cancellation of one installation run: a stop token, and optionally a probe that tells
// whether the browser that started the run is still there. The probe is consulted at most every
// 100 ms; asking never blocks.
class CancelToken {
  public:
    CancelToken() = default;
    explicit CancelToken(std::stop_token stop, std::function<bool()> stillWanted = {})
        : stop_(std::move(stop)), stillWanted_(std::move(stillWanted)) {}

    bool cancelled() const {
        if (stop_.stop_requested() || probedGone_.load()) return true;
        if (!stillWanted_) return false;
        const auto now = std::chrono::steady_clock::now();
        // Whoever finds the probe busy or recently asked goes on without waiting.
        if (!probeMutex_.tryLock()) return false;
        const bool due = now - lastProbe_ >= kProbeInterval;
        if (due) lastProbe_ = now;
        probeMutex_.unlock();
        if (due && !stillWanted_()) probedGone_.store(true);
        return probedGone_.load();
    }

    static constexpr auto kProbeInterval = std::chrono::milliseconds(100);

  private:
    std::stop_token stop_;
    std::function<bool()> stillWanted_;
    mutable Mutex probeMutex_;
    mutable std::chrono::steady_clock::time_point lastProbe_ VX_GUARDED_BY(probeMutex_){};
    mutable std::atomic<bool> probedGone_{false};
};

}  // namespace vx
