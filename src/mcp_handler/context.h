#pragma once
// What tool handlers read from a call the same way everywhere: the caller's
// session id and row, a row id copied out of a hint, and texts cut short.

#include "base/error.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_handler {

// A positive id from arguments[key]: a whole number, or decimal text (optional
// "+", digits only). Keys beginning "from_" fall back on this process's
// BREK_SESSION_ID. Session-id keys ("from_id", "...session_id") are mapped to
// the session's canonical id.
std::optional<int64_t> optional_id(const nlohmann::json& arguments, std::string_view key);

// arguments[key] as trimmed, non-blank text.
std::optional<std::string> optional_machine(const nlohmann::json& arguments, std::string_view key);

// "local" for blank, "local" and "host"; otherwise the trimmed text.
std::string normal_machine(std::string_view machine);

// The caller's row: nothing when the call names no session (or no row); an
// error holding the refusal text when from_machine names another Mac than the row's.
Result<std::optional<session_log::TmuxSessionRecord>> caller_row(const nlohmann::json& arguments);

// The row id a call names: a whole number, or text whose last piece after "#"
// and blanks is a decimal number. The error is the refusal text.
Result<int64_t> row_id_arg(const nlohmann::json& arguments);

// The last 240 characters of a text (all of it when shorter).
std::string tail_chars(std::string_view text);

// The text when it has at most `limit` characters, else its first `limit` and "…[truncated]".
std::string truncate_chars(std::string_view text, size_t limit);

// Signed decimal: an optional sign ("+" only when `allow_minus` is false), digits, no blanks, no overflow.
std::optional<int64_t> parse_decimal(std::string_view text, bool allow_minus);

}  // namespace brek::mcp_handler
