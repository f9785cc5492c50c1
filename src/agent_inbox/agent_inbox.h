#pragma once
// The agent inbox: the one table of messages addressed to agent sessions, its
// record and JSON form, reading one row back, and the observer told of every
// new row. Storing sits behind a backend slot because a durable message is
// stored together with its delivery job, which lives in a layer above; the
// delivery module installs the backend when it starts. Until then sends fail
// with a clear message and nothing is re-sent.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brek::agent_inbox {

struct Message {
    std::string topic;  // empty for a plain message
    std::string from_session;
    std::string from_machine;
    std::string to_session;
    std::string to_machine;
    std::string body;
    std::string kind;
    std::optional<int64_t> reply_to;
    std::optional<std::string> meta;
    std::optional<int64_t> from_session_id;
    std::optional<int64_t> to_session_id;
    // The repeat-safe message id under which a durable message's job is stored.
    std::optional<std::string> key;
};

// One agent_inbox row.
struct InboxEntry {
    int64_t id = 0;
    std::string from_session;
    std::string from_machine;
    std::string to_session;
    std::string to_machine;
    std::string body;
    std::string kind;
    std::optional<int64_t> reply_to;
    std::optional<std::string> meta;
    std::string status;
    double created_at = 0;
    std::optional<double> delivered_at;
    std::optional<double> read_at;
    std::optional<int64_t> to_session_id;
    std::optional<int64_t> from_session_id;
    std::string topic;

    bool operator==(const InboxEntry&) const = default;
};

// The sixteen members in their order ({"id":..,..,"topic":..}).
nlohmann::json to_json(const InboxEntry& entry);
std::string to_json_text(const InboxEntry& entry);
// Members by name, unknown ones ignored; the six nullable ones may be missing,
// the other ten are required ("missing field `name`").
Result<InboxEntry> entry_from_json(const nlohmann::json& value);

// Every reading statement selects exactly these columns (from_session_id before to_session_id).
inline constexpr std::string_view kEntryColumns =
    "id,from_session,from_machine,to_session,to_machine,body,kind,reply_to,meta,status,created_at,delivered_at,"
    "read_at,from_session_id,to_session_id,topic";
InboxEntry row_to_entry(const sql::Statement& row);

// Trimmed; empty, "local" and "host" become "local".
std::string normalise_machine(std::string_view machine);

// Creates and upgrades the table and its indexes on this connection.
Result<void> create_tables(sql::Connection& conn);
// A fresh read-write connection to sessions.db with the table ensured.
Result<sql::Connection> conn();
Result<std::optional<InboxEntry>> get(int64_t id);

// The insert observer: one process-wide slot. Installing replaces the earlier
// observer, unless an observer once failed, which marks the slot failed for good.
using InsertCallback = std::function<void(const InboxEntry&)>;
void set_insert_callback(InsertCallback observer);
// Hands a newly stored row to the observer (the storing path calls it).
void announce_insert(const InboxEntry& entry);

struct Backend {
    // Inserts one agent_inbox row; gives its id.
    std::function<Result<int64_t>(const Message&)> send;
    // Re-sends the unread messages of a just-closed Manager row to the project's current Manager.
    std::function<Result<int64_t>(int64_t closed_manager_id)> resend_to_successor;
};

void set_backend(Backend backend);
// Replaces only the storing function, keeping the re-send one.
void set_send_backend(std::function<Result<int64_t>(const Message&)> send);

Result<int64_t> send(const Message& message);

Result<int64_t> send_with_topic_key(const std::string& topic, const std::string& from_session,
                                    const std::string& from_machine, const std::string& to_session,
                                    const std::string& to_machine, const std::string& body, const std::string& kind,
                                    std::optional<int64_t> reply_to = std::nullopt,
                                    std::optional<std::string> meta = std::nullopt,
                                    std::optional<int64_t> from_session_id = std::nullopt,
                                    std::optional<int64_t> to_session_id = std::nullopt,
                                    std::optional<std::string> key = std::nullopt);

// Re-sends a closed Manager's unread messages and reports to the project's
// current Manager; gives how many. An installed backend override answers
// instead (tests); otherwise the registry does the work.
Result<int64_t> resend_to_successor(int64_t closed_manager_id);
Result<int64_t> resend_to_successor_in_registry(int64_t closed_manager_id);

// Reading, marking and claiming stored rows. Each call opens its own
// connection (except unread_for_in); session and machine arguments are
// compared exactly as given. A negative limit reads every matching row.
Result<std::vector<InboxEntry>> list_unread(const std::string& to_session, const std::string& to_machine, int64_t limit);
// The newest `limit` rows for the target, oldest first.
Result<std::vector<InboxEntry>> recent_for(const std::string& to_session, const std::string& to_machine, int64_t limit);
Result<std::vector<InboxEntry>> recent_global(int64_t limit);
Result<std::vector<InboxEntry>> tail_since(int64_t after_id, int64_t limit);
// Newest first, ids below before_id.
Result<std::vector<InboxEntry>> tail_for_target(const std::string& to_session, const std::string& to_machine,
                                                int64_t before_id, int64_t limit);
Result<std::vector<InboxEntry>> tail_for_target_by_id(int64_t to_session_id, int64_t before_id, int64_t limit);
// Both directions between two names, machines ignored.
Result<std::vector<InboxEntry>> thread_between(const std::string& session_a, const std::string& session_b,
                                               int64_t limit);
// Unread messages and reports addressed to the id, on the caller's connection.
Result<std::vector<InboxEntry>> unread_for_in(sql::Connection& conn, int64_t to_session_id);

// Rows a reconnecting peer missed, id in (after_id, upto_id], at most
// kCatchupPageRows. With a session id: that id's rows plus rows stored by name
// only for the same name and machine. Without: "*" matches any session or
// machine. An empty kinds list filters nothing.
inline constexpr int64_t kCatchupPageRows = 32;
Result<std::vector<InboxEntry>> catchup_page(std::optional<int64_t> to_session_id, const std::string& to_session,
                                             const std::string& to_machine,
                                             const std::optional<std::vector<std::string>>& kinds, int64_t after_id,
                                             int64_t upto_id);

// The same on a connection the replay holds for all its pages.
Result<std::vector<InboxEntry>> catchup_page_in(sql::Connection& conn, std::optional<int64_t> to_session_id,
                                                const std::string& to_session, const std::string& to_machine,
                                                const std::optional<std::vector<std::string>>& kinds, int64_t after_id,
                                                int64_t upto_id);

Result<int64_t> count_unread(const std::string& to_session, const std::string& to_machine);
// The newest id, 0 for an empty table.
Result<int64_t> head_id();

Result<void> mark_read(int64_t id);
Result<void> mark_delivered(int64_t id);
// The one arbiter between delivery paths: true for exactly one caller per unread row.
Result<bool> claim_for_delivery(int64_t id);
Result<int64_t> mark_all_read(const std::string& to_session, const std::string& to_machine);

// Polls every 150 ms: "read" as soon as the row is read, else the status last
// seen when the time is up, "unknown" when the row was never seen.
Result<std::string> wait_until_read(int64_t id, std::chrono::milliseconds timeout);

// Human-gate rows (kind "gate", open while not read) carry "prompt_id":"<id>"
// in their compact meta. The id is matched literally: "%" and "_" in it are
// escaped, so one prompt never finds or spares another's gate.
Result<std::optional<int64_t>> find_open_gate(const std::string& prompt_id);
// Closes every open gate except the trimmed prompt's; a blank or missing prompt closes all.
Result<int64_t> close_open_gates_except(const std::optional<std::string>& keep_prompt_id);
// The LIKE pattern (escape character "\") that finds the prompt's gate meta.
std::string gate_pattern(std::string_view prompt_id);

}  // namespace brek::agent_inbox
