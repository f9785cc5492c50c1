#pragma once
// Receipts of the messages agents send to the user's phone ("inbox:" and the
// row id), the heard time that a spoken line sets on the phone messages it
// repeats, and the note that tells the sending agent its message was read or
// heard.

#include "base/error.h"
#include "base/sqlite.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::inbox_receipts {

// Adds heard_ms to msg_receipts; a table that has it already is the normal case.
void ensure_heard_column(sql::Connection& conn);

std::string key(int64_t inbox_id);
// The row id of "inbox:N" (N > 0, optional sign, digits only, no overflow).
std::optional<int64_t> parse_key(std::string_view key);
// Exactly "user-phone" on "ios".
bool is_phone_row(std::string_view to_session, std::string_view to_machine);

// For a phone row: its receipt unless one exists (true); any other row: false, untouched.
Result<bool> ensure(sql::Connection& conn, int64_t inbox_id, std::string_view to_session, std::string_view to_machine,
                    std::optional<int64_t> from_session_id, const std::string& body, int64_t created_ms);
Result<bool> was_read(sql::Connection& conn, const std::string& key);

struct Times {
    std::optional<int64_t> read_ms;
    std::optional<int64_t> heard_ms;
};
Result<Times> state(sql::Connection& conn, int64_t inbox_id);

// Records the spoken line; gives the inbox ids of the phone messages it marked heard.
Result<std::vector<int64_t>> record_spoken(sql::Connection& conn, std::optional<int64_t> session_id,
                                           const std::string& text, int64_t now_ms);

std::string sender_line(std::string_view kind, int64_t inbox_id, std::string_view body, std::string_view time,
                        std::string_view device);

namespace detail {
void reset_for_tests();
}

}  // namespace brek::inbox_receipts
