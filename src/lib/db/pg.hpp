#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

struct pg_conn;
struct pg_result;

namespace vx {

class CancelToken;

// What the server said about a failed statement.
struct PgServerError {
    std::string severity;
    std::string sqlState;
    std::string message;
    std::string detail;
    int position = 0;  // 1-based character position in the statement, 0 when not given
};

// The rows of a statement's result as texts; a NULL is nullopt.
struct PgRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
};

struct PgFailure {
    Error error;
    std::optional<PgServerError> server;
};

// A statement's value or its failure, with what the server said. Dropping one unread is a
// compile-time warning, as for Result; TRY takes one and passes its error on.
template <class T>
class [[nodiscard]] PgResult : public tl::expected<T, PgFailure> {
  public:
    using Base = tl::expected<T, PgFailure>;
    using Base::Base;
    PgResult() = default;
    PgResult(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

inline tl::unexpected<Error> fail(PgFailure failure) {
    return tl::unexpected<Error>(std::move(failure.error));
}

struct PgConnectOptions {
    // A server that has not completed the login by then fails the connection ("timeout
    // expired"), as libpq's connect_timeout would.
    std::chrono::milliseconds connectLimit = std::chrono::seconds(10);
    // Set on the server for the session: a statement running longer is cancelled there.
    std::optional<std::chrono::milliseconds> statementTimeout;
};

// One PostgreSQL connection (libpq). Statements run in autocommit mode.
class PgConnection {
  public:
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects with a postgres:// URI. Its "search_path" query parameter, which libpq does not
    // take in a URI, becomes a run-time parameter of the connection. A cancelled token ends the
    // attempt (ErrorKind::Cancelled).
    static Result<std::unique_ptr<PgConnection>> connect(const std::string& uri,
                                                         const CancelToken* cancel = nullptr,
                                                         const PgConnectOptions& options = {});

    // Runs SQL text (several statements allowed without parameters). A statement still running
    // after `limit` is cancelled on the server and fails with `timeoutMessage`. When the token
    // is cancelled the wait ends at once and the connection is given up, with no cancel request
    // (libpq waits for the server to close that one without bound, and an endpoint that has
    // stopped answering never does); later statements on it fail at once.
    PgResult<PgRows> exec(const std::string& sql, const std::vector<std::string>& params = {},
                          const CancelToken* cancel = nullptr,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt,
                          const std::string& timeoutMessage = "");

    std::string databaseName() const;

    // Calls `notice` once when the next statement has run for `after` without an answer (a
    // lock wait, say), so the caller can tell the operator why nothing moves.
    void noticeSlowStatement(std::chrono::milliseconds after, std::function<void()> notice) {
        slowAfter_ = after;
        slowNotice_ = std::move(notice);
    }

  private:
    explicit PgConnection(pg_conn* connection) : connection_(connection) {}
    pg_conn* connection_;
    bool abandoned_ = false;  // a statement was left running
    std::chrono::milliseconds slowAfter_{0};
    std::function<void()> slowNotice_;  // for the next statement only
};

// The text libpq and the server give for a failed statement: "ERROR: message (SQLSTATE xxxxx)".
std::string describeServerError(const PgServerError& error);

}  // namespace vx
