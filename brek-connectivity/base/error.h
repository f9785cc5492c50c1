#pragma once
// The error value every fallible function returns, and the TRY helper that
// passes it up one level.

#include <cstring>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace brek {

// What went wrong, for the user, and, where a caller must tell failures apart,
// a code it can branch on: each module numbers its own kinds in an enum and
// tags them with `fail(kind, text)`; code 0 is "untagged". Callers compare the
// code, never the text, so wording can change without changing behaviour.
struct Error {
    std::string message;
    int code = 0;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(int c, std::string msg) : message(std::move(msg)), code(c) {}
    const std::string& what() const noexcept { return message; }

    // Whether the error carries the given kind of a module's enum.
    template <typename Kind>
        requires std::is_enum_v<Kind>
    bool is(Kind kind) const noexcept {
        return code == static_cast<int>(kind);
    }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <typename Kind>
    requires std::is_enum_v<Kind>
std::unexpected<Error> fail(Kind kind, std::string message) {
    return std::unexpected<Error>(Error(static_cast<int>(kind), std::move(message)));
}

// The operating system's text for an errno value.
inline std::string system_text(int err) { return std::strerror(err); }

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
