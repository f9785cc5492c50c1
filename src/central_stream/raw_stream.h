#pragma once
// The central stream's switches and the raw pane output it records: whether
// the central stream runs at all, whether raw output is captured, the copy of
// a registry row into the stream's agent sessions, and one raw chunk.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brek::central_stream {

// True unless BREK_CENTRAL_STREAM is exactly "0" or ~/.brek/central_stream.off exists (cached 2 s).
bool enabled();
// True when BREK_CAPTURE_RAW is exactly "1" or ~/.brek/capture_raw.on exists (cached 2 s).
bool capture_raw_enabled();

// Copies a registry row into cs_agent_sessions (keyed by its legacy id); failures are logged.
void mirror_session(int64_t registry_session_id);
// The cs_agent_sessions id of a registry session, or nothing.
std::optional<int64_t> cs_session_id(sql::Connection& conn, int64_t registry_session_id);
// One row of cs_stream_raw; failures are logged.
void record_stream_chunk(int64_t cs_session_id, int64_t chunk_number, std::string_view bytes);

namespace detail {
// Forgets the cached switches (tests flip them).
void reset_switch_cache();
// Closes the connection raw chunks are written on (tests give each case its
// own sessions.db); the next chunk opens a new one.
void close_chunk_connection();
}  // namespace detail

}  // namespace brek::central_stream
