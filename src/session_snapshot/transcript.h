#pragma once
// One session's history as plain records: from central-stream turns and
// events when the session has turns, else from the older pane snapshots and
// conversation events. Also the ISO-8601 reader for agents' transcript times.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::session_snapshot {

struct TranscriptEntry {
    std::string source;  // "snapshot", "submit", "mesh_in", "mesh_out" or "event"
    double timestamp = 0;
    std::string content;
    std::optional<std::string> topic;
};

struct SessionTranscript {
    std::string tmux_session_name;
    std::string machine_id;
    std::vector<TranscriptEntry> entries;  // oldest first
    bool truncated = false;
};

nlohmann::ordered_json to_json(const TranscriptEntry& entry);
nlohmann::ordered_json to_json(const SessionTranscript& transcript);

// "mesh" → "mesh_in", "human" → "submit", "agent" → "snapshot", anything else → "event".
std::string_view cs_turn_source(std::string_view role);

// A legacy conversation event's kind as a source word: "mesh_out", "mesh_in"
// and "submit" as they are, anything else "event".
std::string legacy_event_source(const std::string& kind);
// True when nothing but white space.
bool is_blank(std::string_view text);

enum class Order { OldestFirst, NewestFirst };

struct CsEntries {
    std::vector<TranscriptEntry> entries;  // turns, then events; not merged
    int64_t turn_rows = 0;
    int64_t event_rows = 0;
};
// The session's turns and events strictly between `after` and `before`, each
// table up to `limit` rows. Never fails: what cannot be read is left out.
CsEntries cs_entries(sql::Connection& conn, int64_t cs_session_id, int64_t limit, Order order, double after,
                     double before);

// Sorts by time (stable), keeps the first `limit` and marks the cut.
void merge_entries(std::vector<TranscriptEntry>& entries, int64_t limit, bool& truncated);

// The history of the session a snapshot belongs to, whole or within `window` seconds of it.
Result<SessionTranscript> fetch_session(int64_t snapshot_id, std::optional<double> window, int64_t limit);
// The same around a central-stream turn (no fallback to the older tables).
Result<SessionTranscript> fetch_session_around_turn(int64_t turn_id, std::optional<double> window, int64_t limit);

// "YYYY-MM-DDTHH:MM:SS[.fff][Z]" to Unix seconds; nothing when it does not parse.
std::optional<double> parse_iso8601_to_unix(std::string_view text);

}  // namespace brek::session_snapshot
