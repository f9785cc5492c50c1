#pragma once
// Message receipts: one row in msg_receipts for each message put before the
// user (a notification, a question, a peer's report, a phone inbox message, a
// spoken line), with when it was sent and how far it got since: delivered,
// seen, opened, heard. The table lives in sessions.db; this module creates it
// and is its only writer. Every operation without a connection argument works
// on its thread's own connection and absorbs its errors.

#include "agent_inbox/agent_inbox.h"
#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::receipts {

enum class State { Sent = 0, Delivered = 1, Seen = 2, Opened = 3 };
std::string_view name(State state);
// "delivered", "seen", "opened"; every other text ("sent" included) gives nothing.
std::optional<State> parse_state(std::string_view text);

inline constexpr int64_t kThirtyDaysMs = 2'592'000'000;
inline constexpr int64_t kThirtyMinutesMs = 1'800'000;

int64_t now_ms();

// A new connection to sessions.db with the table ready, or nothing (logged).
std::optional<sql::Connection> db();
// This thread's own connection to the current sessions.db, opened with db() on
// first use (and again when the file changes); nothing when db() gives none.
sql::Connection* held_db();
Result<void> create_tables(sql::Connection& conn);

// 16 lower-case hex digits: SHA-256 of the two texts, each with its white
// space collapsed and lower-cased, joined by one NUL byte.
std::string content_hash(std::string_view a, std::string_view b);
// White space collapsed; longer than max_chars: cut with "…".
std::string short_text(std::string_view text, size_t max_chars);

Result<int> record_sent(sql::Connection& conn, const std::string& key, std::optional<int64_t> session_id,
                        const std::string& hash, int64_t sent_ms);
Result<int> prune(sql::Connection& conn, int64_t now_ms);

// Records the message as sent now. Never fails: failures are logged.
void sent(const std::string& key, std::optional<int64_t> session_id, const std::string& a, const std::string& b);

// The receipt objects.
inline constexpr std::string_view kColumns = "key, session_id, hash, sent_ms, delivered_ms, seen_ms, opened_ms, device";
nlohmann::json row_json(const sql::Statement& row);
Result<std::optional<nlohmann::json>> get(sql::Connection& conn, const std::string& key);
std::optional<nlohmann::json> lookup(const std::string& key);
Result<std::vector<nlohmann::json>> for_session(sql::Connection& conn, int64_t session_id, int64_t limit);
std::vector<nlohmann::json> session_receipts(int64_t session_id, int64_t limit);

struct Seen {
    std::string key;
    int64_t at_ms = 0;
    std::string device;
};
Result<std::optional<Seen>> already_seen(sql::Connection& conn, std::optional<int64_t> session_id,
                                         const std::string& hash, int64_t now_ms);
// The refusal text when the user saw the same message within 30 minutes.
std::optional<std::string> seen_recently(std::optional<int64_t> session_id, const std::string& a,
                                         const std::string& b);
std::string new_notify_key(int64_t now_ms);

// "HH:MM" of the local time zone; empty when it cannot be computed.
std::string local_clock(int64_t ms);

// ---- Reports from the phone and voice

enum class Outcome { Delivered, Seen, Opened, Unchanged, Unknown };
Result<Outcome> report(sql::Connection& conn, const std::string& key, State state, const std::string& device,
                       int64_t at_ms);

struct Reply {
    uint16_t status = 200;
    nlohmann::json body;
};
Reply report_with(sql::Connection& conn, const std::string& key, State state, const std::string& device,
                  int64_t at_ms);
// Who hands a report in: only the paired phone's hub connection and the
// application speak for the user; anyone else is refused with 403.
enum class Reporter { Phone, App, Other };
// One report object {key, state, device}; the reply of the table of states.
Reply http_report(const nlohmann::json& body, Reporter reporter);

// Marks a phone inbox row read (kind "read") and tells its author.
void on_inbox_read(const agent_inbox::InboxEntry& row, const std::string& kind, const std::string& device,
                   int64_t at_ms);
// A line spoken by the agent session: recorded, and the phone messages it repeats marked heard.
void spoken(std::optional<int64_t> session_id, const std::string& text);

// The read time (seen, else opened) and the heard time of a phone inbox row.
struct InboxTimes {
    std::optional<int64_t> read_ms;
    std::optional<int64_t> heard_ms;
};
InboxTimes inbox_state(int64_t inbox_id);

// ---- The hand-over point for tests: a recorder that takes the place of the table.
using Recorder = std::function<void(const std::string& key, std::optional<int64_t> session_id,
                                    const std::string& sender, const std::string& text)>;
// Replaces the recorder (an empty function puts the table back).
void set_recorder(Recorder recorder);

namespace detail {
// Tests: forgets the once-made table check and the counters.
void reset_for_tests();
}  // namespace detail

}  // namespace brek::receipts
