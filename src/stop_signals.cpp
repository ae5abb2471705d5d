/*
 * Blocks SIGINT and SIGTERM for the calling thread and reads them from a non-blocking signal
 * descriptor; the first one read is latched, so every later stopped() answers true.
 */
#include "stop_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vx {

StopSignals::StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    fd_ = UniqueFd(::signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC));
}

StopSignals::~StopSignals() {
    signalfd_siginfo info{};
    // Drains pending signals so unblocking does not hand them to their default action.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

bool StopSignals::stopped() {
    if (stopped_.load()) return true;
    signalfd_siginfo info{};
    if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stopped_.store(true);
    }
    return stopped_.load();
}

}  // namespace vx
