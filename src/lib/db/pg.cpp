/*
 * Wraps libpq for one connection that is driven only through libpq's non-blocking calls, so every
 * wait polls the socket in 100 ms steps and checks a cancel token, a deadline or a statement limit
 * between steps. connect takes search_path out of the URI and passes it, with any statement
 * timeout, through libpq's "options" setting, then drives PQconnectPoll until the login completes.
 * exec sends the SQL, waits while the connection is busy, then drains every result into PgRows or
 * into the first server failure. When a statement is left running, the connection is marked
 * abandoned, and each later exec on it fails at once.
 */
#include "db/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <utility>

#include <fmt/format.h>

#include "base/cancel.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vx {

namespace {

// Lets a unique_ptr free each PGresult with PQclear, so every exit from exec's drain loop releases
// the result it has taken.
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;

// One diagnostic field of a failed result. libpq gives null when the server sent no such field,
// and that becomes the empty string, so callers test it with empty().
std::string field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value != nullptr ? value : "";
}

// A null message becomes the empty string before trimming, so a missing libpq message never
// reaches std::string as a null pointer.
std::string trimmedMessage(const char* text) {
    return std::string(trimSpace(text != nullptr ? text : ""));
}

// Splits "search_path" off the URI's query; libpq refuses unknown URI parameters.
std::pair<std::string, std::optional<std::string>> takeSearchPath(const std::string& uri) {
    // With no query, the URI passes unchanged and no search path is set.
    const size_t question = uri.find('?');
    if (question == std::string::npos) return {uri, std::nullopt};
    std::string kept;
    std::optional<std::string> searchPath;
    for (const std::string_view pair : queryPairs(std::string_view(uri).substr(question + 1))) {
        if (pair.rfind("search_path=", 0) == 0) {
            searchPath =
                percentDecode(pair.substr(12), true).value_or(std::string(pair.substr(12)));
            continue;
        }
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    // When search_path was the only pair, the '?' is dropped as well.
    return {uri.substr(0, question) + (kept.empty() ? "" : "?" + kept), searchPath};
}

// Escapes a value for libpq's "options" setting, which the server splits at every white space
// character (isspace: blank, tab, newline, CR, form feed, vertical tab) unless a backslash
// stands before it: all of them and the backslash itself get one, so a value can never start
// another setting.
std::string optionValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
            c == '\\') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

// How long a statement past its limit may take to end after the cancel request.
constexpr auto kCancelGrace = std::chrono::seconds(5);

// Asks the server to cancel the running statement, over a connection of its own (libpq waits
// until the server closes it).
void sendCancelRequest(PGconn* connection) {
    // When libpq gives no cancel object, nothing is sent. The buffer takes PQcancel's error text,
    // which is dropped, so the grace deadline in exec covers a request that failed.
    PGcancel* cancel = PQgetCancel(connection);
    if (cancel == nullptr) return;
    char buffer[256];
    PQcancel(cancel, buffer, sizeof buffer);
    PQfreeCancel(cancel);
}

bool waitSocket(PGconn* connection, bool forWrite, int milliseconds) {
    // True only when the socket is ready within the wait. On a timeout or a poll error, callers
    // loop round and check their conditions again.
    pollfd descriptor{PQsocket(connection), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    return ::poll(&descriptor, 1, milliseconds) > 0;
}

}  // namespace

// For example, an empty severity, message "relation x does not exist" and state "42P01" give
// "ERROR: relation x does not exist (SQLSTATE 42P01)".
std::string describeServerError(const PgServerError& error) {
    return fmt::format("{}: {} (SQLSTATE {})", error.severity.empty() ? "ERROR" : error.severity,
                       error.message, error.sqlState);
}

// connect builds a PgConnection only from a non-null handle, so PQfinish always gets a live
// connection here.
PgConnection::~PgConnection() {
    PQfinish(connection_);
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& uri,
                                                            const CancelToken* cancel,
                                                            const PgConnectOptions& options) {
    const auto [plainURI, searchPath] = takeSearchPath(uri);
    // The whole URI goes in as "dbname". With the expand_dbname argument of 1, libpq parses it as
    // a connection string, and the "options" keyword added after it is also applied.
    std::vector<const char*> keywords = {"dbname"};
    std::vector<const char*> values = {plainURI.c_str()};
    // libpq's "options": run-time parameters of the session.
    std::string sessionSettings;
    if (searchPath) sessionSettings = "-c search_path=" + optionValue(*searchPath);
    if (options.statementTimeout) {
        if (!sessionSettings.empty()) sessionSettings += ' ';
        sessionSettings +=
            fmt::format("-c statement_timeout={}", options.statementTimeout->count());
    }
    // values points into plainURI and sessionSettings, which stay alive through the start call.
    if (!sessionSettings.empty()) {
        keywords.push_back("options");
        values.push_back(sessionSettings.c_str());
    }
    // libpq reads both arrays up to these null terminators.
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    PGconn* raw = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (raw == nullptr) return fail("pq: out of memory");
    // The connection is owned from here, so each early return below closes the half-open
    // connection through the destructor.
    std::unique_ptr<PgConnection> connection(new PgConnection(raw));
    // libpq quotes a URI it cannot parse, password and all.
    const auto connectionError = [raw] {
        return fail(redactUserInfo(trimmedMessage(PQerrorMessage(raw))));
    };
    // A URI that libpq rejects shows up here at once, before any polling.
    if (PQstatus(raw) == CONNECTION_BAD) return connectionError();
    // libpq applies connect_timeout only to its blocking connect; this loop keeps its own.
    const auto deadline = std::chrono::steady_clock::now() + options.connectLimit;
    // libpq's first poll step waits for the socket to become writable, so the loop starts in
    // WRITING.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return connectionError();
        if (cancel && cancel->cancelled()) return fail(kCancelledMessage, ErrorKind::Cancelled);
        // For example, a 1500 ms limit is reported as "after 2 s", because ceil rounds up.
        if (std::chrono::steady_clock::now() >= deadline) {
            const char* host = PQhost(raw);
            const char* port = PQport(raw);
            return fail(fmt::format(
                "connection to server at \"{}\", port {} failed: timeout expired after {} s",
                host != nullptr ? host : "", port != nullptr ? port : "",
                std::chrono::ceil<std::chrono::seconds>(options.connectLimit).count()));
        }
        // When the socket is not ready within 100 ms, the loop checks the token and the deadline
        // again without calling PQconnectPoll.
        if (!waitSocket(raw, state == PGRES_POLLING_WRITING, 100)) continue;
        // The state returned says whether libpq next needs to read or to write, and that picks the
        // poll direction on the next pass.
        state = PQconnectPoll(raw);
    }
    return connection;
}

std::string PgConnection::databaseName() const {
    const char* name = PQdb(connection_);
    return name != nullptr ? name : "";
}

PgResult<PgRows> PgConnection::exec(const std::string& sql, const std::vector<std::string>& params,
                                    const CancelToken* cancel,
                                    std::optional<std::chrono::milliseconds> limit,
                                    const std::string& timeoutMessage) {
    // Failures raised on this side carry no server part; only results from the server fill
    // PgServerError.
    const auto failure = [](Error error) {
        return tl::unexpected<PgFailure>(PgFailure{std::move(error), {}});
    };
    // A statement left running still holds the connection's protocol state, so nothing more can be
    // sent on it.
    if (abandoned_) {
        return failure(Error("pq: the connection was given up while a statement still ran"));
    }
    int sent = 0;
    // Without parameters, the simple protocol accepts several statements in one text. With
    // parameters, the types are left for the server to infer and values and results travel as
    // text.
    if (params.empty()) {
        sent = PQsendQuery(connection_, sql.c_str());
    } else {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& param : params) values.push_back(param.c_str());
        sent = PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    }
    if (sent == 0) return failure(Error(trimmedMessage(PQerrorMessage(connection_))));

    const auto started = std::chrono::steady_clock::now();
    bool timedOut = false;
    // The notice is moved out of the member, so it serves this statement only, whether or not it
    // fires.
    std::function<void()> slowNotice = std::exchange(slowNotice_, {});
    while (PQisBusy(connection_)) {
        // Fires at most once: exchange empties the local before the call.
        if (slowNotice && std::chrono::steady_clock::now() - started >= slowAfter_) {
            std::exchange(slowNotice, {})();
        }
        // Returning here leaves results unread on the wire, which is why the connection is marked
        // abandoned.
        if (cancel && cancel->cancelled()) {
            abandoned_ = true;
            return failure(Error(kCancelledMessage, ErrorKind::Cancelled));
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        // For example, with a 30 s limit a cancel request goes out just past 30 s. If the server
        // has still not answered past 35 s, exec gives up and abandons the connection. If it
        // answers, the drain below runs and the timeout message replaces whatever the server said.
        if (limit && !timedOut && waited > *limit) {
            timedOut = true;
            sendCancelRequest(connection_);
        }
        if (timedOut && waited > *limit + kCancelGrace) {
            abandoned_ = true;
            return failure(Error(timeoutMessage));
        }
        // Readable data is consumed so that PQisBusy can change; a zero from PQconsumeInput means
        // the connection failed. With nothing readable after 100 ms, the loop checks its limits
        // again.
        if (waitSocket(connection_, false, 100) && PQconsumeInput(connection_) == 0) {
            return failure(Error(trimmedMessage(PQerrorMessage(connection_))));
        }
    }

    PgRows rows;
    std::optional<PgFailure> firstFailure;
    // Drain every result; the last successful one holds the rows.
    while (PGresult* raw = PQgetResult(connection_)) {
        ResultHandle result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        // Each row result replaces the one before, so for "SELECT 1; SELECT 2" the rows are those
        // of the second statement.
        if (status == PGRES_TUPLES_OK) {
            rows.rows.clear();
            for (int row = 0; row < PQntuples(raw); ++row) {
                std::vector<std::optional<std::string>> values;
                for (int column = 0; column < PQnfields(raw); ++column) {
                    if (PQgetisnull(raw, row, column)) {
                        values.emplace_back(std::nullopt);
                    } else {
                        values.emplace_back(PQgetvalue(raw, row, column));
                    }
                }
                rows.rows.push_back(std::move(values));
            }
        } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !firstFailure) {
            PgServerError server;
            server.severity = field(raw, PG_DIAG_SEVERITY_NONLOCALIZED);
            server.sqlState = field(raw, PG_DIAG_SQLSTATE);
            server.message = field(raw, PG_DIAG_MESSAGE_PRIMARY);
            server.detail = field(raw, PG_DIAG_MESSAGE_DETAIL);
            const std::string position = field(raw, PG_DIAG_STATEMENT_POSITION);
            // For example, "15" becomes 15; an absent field gives 0.
            server.position = position.empty() ? 0 : std::atoi(position.c_str());
            // Uses libpq's full message when the result has no primary message.
            if (server.message.empty()) server.message = trimmedMessage(PQresultErrorMessage(raw));
            firstFailure = PgFailure{Error(describeServerError(server)), server};
        }
    }
    // The timeout outranks both a server error (usually the cancellation itself) and any rows.
    if (timedOut) return failure(Error(timeoutMessage));
    if (firstFailure) return tl::unexpected<PgFailure>(*firstFailure);
    return rows;
}

}  // namespace vx
