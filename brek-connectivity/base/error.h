#pragma once
// The error value every fallible function returns, and the TRY helper that
// passes it up one level.

#include <expected>
#include <string>
#include <utility>

namespace brek {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    const std::string& what() const noexcept { return message; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace brek

// Evaluates a Result expression; on error returns the error from the enclosing
// function, otherwise yields the value (GCC statement expression).
#define BREK_TRY(expr)                                                        \
    ({                                                                        \
        auto&& brek_try_result_ = (expr);                                     \
        if (!brek_try_result_) return std::unexpected(brek_try_result_.error()); \
        std::move(*brek_try_result_);                                         \
    })

// As BREK_TRY for Result<void>.
#define BREK_TRY_VOID(expr)                                                   \
    do {                                                                      \
        auto&& brek_try_result_ = (expr);                                     \
        if (!brek_try_result_) return std::unexpected(brek_try_result_.error()); \
    } while (0)
