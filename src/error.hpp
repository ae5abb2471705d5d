#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

// What callers need to tell failures apart; most errors are plain messages.
enum class ErrorKind {
    Plain,
    NotFound,
    Cancelled,
    ServerClosed,
    HelpRequested,
    NoMigration,     // the database has no migration version yet
    NoChange,        // the database is already at the target version
    DirtyMigration,  // a migration was started and never confirmed; `version` tells which
};

// An error value: the text operators see, and a kind where callers branch on it.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Plain;
    uint64_t version = 0;

    Error() = default;
    explicit Error(std::string text, ErrorKind errorKind = ErrorKind::Plain)
        : message(std::move(text)), kind(errorKind) {}
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Plain) {
    return tl::unexpected<Error>(Error(std::move(message), kind));
}

inline tl::unexpected<Error> fail(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

// Returns early from the enclosing function when `expr` (a Result or Status) holds an error.
#define TRY_STATUS(expr)                                  \
    do {                                                  \
        auto tryResult_ = (expr);                         \
        if (!tryResult_) return fail(tryResult_.error()); \
    } while (false)
