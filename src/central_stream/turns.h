#pragma once
// Turns and events of agent conversations, stored once and announced after
// the batch that stored them; and a session's turns rendered as one text.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::central_stream {

// A freshly stored row waiting to be announced.
struct NewTurn {
    int64_t cs_session_id = 0;
    std::string role;
    std::string content;
    double started_at = 0;
};
struct NewEvent {
    std::string payload;
    double ts = 0;
};
using NewRowKind = std::variant<NewTurn, NewEvent>;
struct NewRow {
    std::string tmux_name;
    std::string machine_id;
    NewRowKind kind;
};

// One conversation turn as an ingest hands it over.
struct TurnIn {
    int64_t session_id = 0;  // central-stream id
    std::string tmux_name;
    std::string machine_id;
    int64_t seq = 0;
    std::string role;
    double started_at = 0;
    std::string source;
    std::string content;
};

struct EventIn {
    int64_t session_id = 0;  // central-stream id
    std::string tmux_name;
    std::string machine_id;
    std::string kind;
    double ts = 0;
    std::string source;
    std::string payload;
    // The writer's key; an event without one is never taken for a duplicate
    // (an empty key is a key like any other).
    std::optional<std::string> dedup_key;
};

// Stores the turn unless (session, seq) is taken; a stored turn with
// non-blank content joins `out`. True when a row was stored.
Result<bool> insert_turn(sql::Connection& conn, const TurnIn& turn, std::vector<NewRow>& out);
// insert_turn, then the announcement of what it stored.
Result<bool> record_turn(sql::Connection& conn, const TurnIn& turn);
// Stores the turn unless the session already holds an equal one (role,
// content, start time); a seq taken by a different turn moves to the end.
Result<bool> insert_turn_dedup(sql::Connection& conn, const TurnIn& turn, std::vector<NewRow>& out);

// Stores the event unless its dedup key is taken; tool uses and results with a
// non-blank payload join `out`.
Result<bool> insert_event(sql::Connection& conn, const EventIn& event, std::vector<NewRow>& out);
Result<bool> record_event(sql::Connection& conn, const EventIn& event);

// Tells the listeners about each row in order, on the caller's thread. Call
// it after releasing the database.
void announce(const std::vector<NewRow>& rows);

// The session's turns started in [from, to) as "Human: ...\n\n" blocks, the
// beginning cut so that at most `max_chars` characters remain.
std::string turns_transcript(sql::Connection& conn, int64_t cs_session_id, size_t max_chars, double from, double to);

// The transcript delta kind of a turn's role: "submit", "snapshot", "mesh_in" or "event".
std::string_view delta_kind(std::string_view role);

// Who hears about new rows. The mesh installs the transcript fan-out, the
// language reminder and the report-shape watcher their observers, when they
// start; an empty slot is skipped.
struct Listeners {
    // tmux name, machine id, delta kind, text, time
    std::function<void(const std::string&, const std::string&, std::string_view, const std::string&, double)>
        transcript_delta;
    // cs session id, tmux name, machine id, role, content, start time
    using TurnObserver = std::function<void(int64_t, const std::string&, const std::string&, const std::string&,
                                            const std::string&, double)>;
    TurnObserver language_reminder;
    TurnObserver report_shape;
};
void set_listeners(Listeners listeners);
// Changes some listeners and keeps the others (each owner installs its own).
void update_listeners(const std::function<void(Listeners&)>& change);

}  // namespace brek::central_stream
