#pragma once

#include <signal.h>

#include <atomic>

#include "fs/file_io.hpp"

namespace vx {

// SIGINT and SIGTERM, blocked for the whole process and read from a signal descriptor: the run
// asks it through its cancellation probe, and the wait for standard input polls it. No thread
// is needed; a signal that arrives while nothing asks (the migration, which runs to its end)
// stays pending until the next question.
class StopSignals {
  public:
    // Before any thread starts, so that every thread inherits the blocked mask.
    StopSignals();
    // A signal already taken as a stop must not act again once unblocked.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return fd_.get(); }
    bool stopped();

  private:
    sigset_t signals_{};
    UniqueFd fd_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vx
