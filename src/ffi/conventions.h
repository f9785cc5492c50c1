#pragma once
// Helpers that carry out the flat interface's rules on the C++ side: text in
// (absent or invalid UTF-8 is "nothing"), owned text out, compact JSON out, and
// a guard that keeps every exception on this side of the boundary.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace brek::ffi {

// A C string argument as text: nothing for null or invalid UTF-8.
std::optional<std::string> arg_text(const char* s);

// As arg_text, but invalid bytes become U+FFFD (for the functions that repair).
std::optional<std::string> arg_text_lossy(const char* s);

// Nothing gives null; text with a NUL byte gives null; otherwise a new C string.
char* cstring_or_null(const std::optional<std::string>& text);

// Never null: interior NUL bytes are removed (with a warning) first.
char* cstring(std::string_view text);

// Compact JSON as a new C string; null when it cannot be produced.
char* json_to_cstring(const nlohmann::json& value);

// {"error": message} as a new C string.
char* error_json(std::string_view message);

// A registry list that failed because sessions.db is damaged: logged once and
// answered as {"error": message}, so the caller can tell it from an empty list.
// Null for any other failure (the caller answers as it always has).
char* damaged_registry_error(const brek::Error& error);

[[noreturn]] void fault(const char* what) noexcept;

// Readies the core for its first call from the application: the registry sees
// this computer's live tmux sessions from then on. Cheap after the first time.
void ready_core();

// Runs body; an escaping exception aborts the process rather than unwinding
// into the caller (a broken invariant must not look like a result).
template <typename F>
auto guard(F&& body) noexcept -> decltype(body()) {
    try {
        ready_core();
        return body();
    } catch (const std::exception& e) {
        fault(e.what());
    } catch (...) {
        fault("unknown exception");
    }
}

}  // namespace brek::ffi
