#pragma once
// The central stream's switches and its two id spaces: whether the stream
// runs at all and whether raw pane output is kept, the copy of a registry
// session into cs_machines, cs_projects and cs_agent_sessions, and the small
// lookups between registry (legacy) ids and central-stream ids.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::central_stream {

// Off when BREK_CENTRAL_STREAM is exactly "0"; otherwise on unless HOME is
// set and ~/.brek/central_stream.off exists. Answers are reused for up to 2
// whole seconds.
bool enabled();
// On when BREK_CAPTURE_RAW is exactly "1"; otherwise on only when HOME is set
// and ~/.brek/capture_raw.on exists. Cached like enabled().
bool capture_raw_enabled();

// Brings the registry session's machine, project and session rows into the
// central stream (nothing when the stream is off); problems are logged.
void mirror_session(int64_t legacy_session_id);

// Lookups: nothing stands for a missing row and for every database error.
std::optional<int64_t> cs_session_id(sql::Connection& conn, int64_t legacy_session_id);
std::optional<int64_t> cs_session_id_for(int64_t legacy_session_id);
std::optional<int64_t> cs_session_for_legacy(sql::Connection& conn, int64_t legacy_session_id);
std::optional<int64_t> legacy_session_id_for(int64_t cs_session_id);
std::optional<int64_t> cs_session_project_id(const std::string& tmux_name, const std::string& machine_id);
std::optional<int64_t> active_session_project_id(const std::string& tmux_name, const std::string& machine_id);
std::optional<int64_t> session_with_turns(sql::Connection& conn, const std::string& tmux_name,
                                          const std::string& machine_id);
std::optional<int64_t> cs_project_id_for_legacy(sql::Connection& conn, int64_t legacy_project_id);
std::optional<int64_t> cs_project_id_for_name(std::string_view name);
// A folder ("/..." or "~...") of this computer or a project name, to the
// active id space's project id.
std::optional<int64_t> active_project_id_for_ref(std::string_view ref);
std::optional<std::string> cs_project_name(int64_t cs_project_id);

// True exactly once per (session, nudge): the call that records the firing.
bool claim_cs_session_nudge(int64_t cs_session_id, std::string_view nudge_id);

// One chunk of raw pane output into cs_stream_raw; nothing for session ids
// below 1 or an empty chunk; failures are logged.
void record_stream_chunk(int64_t cs_session_id, int64_t seq, std::string_view bytes);

namespace detail {
// Forgets the cached switches (tests flip them).
void reset_switch_cache();
}  // namespace detail

}  // namespace brek::central_stream
