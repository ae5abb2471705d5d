#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vx {

namespace testing_support {

// A PostgreSQL endpoint on 127.0.0.1 that misbehaves in one of two ways, for the waits a real
// server never causes: it accepts connections and never says a word, or it completes the login
// (trust authentication) and then never answers a query. Cancel requests are accepted and
// ignored, the connection held open, as a stuck server or a black-holing middlebox does.
class SilentPostgres {
  public:
    enum class Mode { AcceptAndSilence, LoginThenSilence };

    explicit SilentPostgres(Mode mode);
    ~SilentPostgres();
    SilentPostgres(const SilentPostgres&) = delete;
    SilentPostgres& operator=(const SilentPostgres&) = delete;

    int port() const { return port_; }
    int queriesSeen() const { return queries_.load(); }
    int cancelRequestsSeen() const { return cancels_.load(); }

  private:
    void serve();

    Mode mode_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> queries_{0};
    std::atomic<int> cancels_{0};
    std::thread thread_;
};

}  // namespace testing_support

}  // namespace vx
