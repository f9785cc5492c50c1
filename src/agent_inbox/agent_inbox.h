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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

Result<int64_t> resend_to_successor(int64_t closed_manager_id);

// ---- Row states (unread -> delivered -> read) and the human-gate rows.

// Moves the row from unread to delivered in one statement: true when this call did it.
Result<bool> claim_for_delivery(int64_t id);
// unread -> delivered (other states stay); the delivery time is set when unset.
Result<void> mark_delivered(int64_t id);
// Any state -> read; read and delivery times filled where empty.
Result<void> mark_read(int64_t id);
// The newest gate row not yet read whose meta carries this prompt id (as given).
Result<std::optional<int64_t>> find_open_gate(const std::string& prompt_id);
// Marks read every open gate row except those of the kept prompt id (trimmed;
// none or blank closes them all); gives the number of rows closed.
Result<int64_t> close_open_gates_except(const std::optional<std::string>& keep);

}  // namespace brek::agent_inbox
