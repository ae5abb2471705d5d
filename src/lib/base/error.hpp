#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace vx {

// What callers need to tell failures apart; most errors are plain messages.
enum class ErrorKind {
    Plain,
    NotFound,        // the platform's "file does not exist"
    Cancelled,       // the run's cancellation token fired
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

// A value or the error that prevented it. Dropping one unread is a compile-time warning: a
// failure nobody looked at is a failure reported as success. Where a result is deliberately
// ignored, the call site says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  public:
    using Base = tl::expected<T, Error>;
    using Base::Base;
    Result() = default;
    // The results of map() and and_then() come back as the plain library type.
    Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

// Success or the error that prevented it.
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Plain) {
    return tl::unexpected<Error>(Error(std::move(message), kind));
}

inline tl::unexpected<Error> fail(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

namespace error_detail {

template <class R>
auto takeValue(R& result) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else {
        return std::move(*result);
    }
}

}  // namespace error_detail

// Yields the value of `expr` (a Result or Status), or returns its error from the enclosing
// function, so that a chain of fallible steps reads as straight-line code:
//     const std::string text = TRY(readWholeFile(path));
//     TRY(replaceFileDurably(copy, text, 0600));
// A GNU statement expression: GCC and clang take it, `__extension__` keeps -Wpedantic quiet.
#define TRY(expr)                                                          \
    __extension__({                                                        \
        auto&& tryResult_ = (expr);                                        \
        if (!tryResult_) return ::vx::fail(std::move(tryResult_).error()); \
        ::vx::error_detail::takeValue(tryResult_);                         \
    })

}  // namespace vx
