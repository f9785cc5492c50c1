#pragma once
// The error value every fallible function returns, and the TRY helper that
// passes it up one level.

#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brek {

// The tag of one module's error kinds: the address of a variable only that
// enum owns, so two modules' kinds never compare equal even when their numbers do.
template <typename Kind>
inline const void* error_domain() {
    static const char tag = 0;
    return &tag;
}

// What went wrong, for the user, and, where a caller must tell failures apart,
// a kind it can branch on: each module lists its own kinds in an enum and
// tags an error with `fail(kind, text)`. Callers ask `error.is(kind)` or
// `error.kind<Enum>()`, never the text, so the wording can change freely.
struct Error {
    std::string message;
    int code = 0;
    const void* domain = nullptr;  // which enum `code` belongs to; null when untagged

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    template <typename Kind>
        requires std::is_enum_v<Kind>
    Error(Kind kind, std::string msg)
        : message(std::move(msg)), code(static_cast<int>(kind)), domain(error_domain<Kind>()) {}
    const std::string& what() const noexcept { return message; }

    template <typename Kind>
        requires std::is_enum_v<Kind>
    bool is(Kind kind) const noexcept {
        return domain == error_domain<Kind>() && code == static_cast<int>(kind);
    }

    // The kind, when the error is tagged with one of `Kind`.
    template <typename Kind>
        requires std::is_enum_v<Kind>
    std::optional<Kind> kind() const noexcept {
        if (domain != error_domain<Kind>()) return std::nullopt;
        return static_cast<Kind>(code);
    }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <typename Kind>
    requires std::is_enum_v<Kind>
std::unexpected<Error> fail(Kind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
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
