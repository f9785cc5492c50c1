#include "central_stream/raw_stream.h"

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "session_db/session_db.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace brek::central_stream {
namespace {

constexpr std::string_view kTarget = "brek_core::central_stream";

struct CachedSwitch {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
    bool value = false;
};

CachedSwitch s_enabled;
CachedSwitch s_raw;

// One connection for every tap worker: chunks arrive often and small.
std::mutex s_chunk_mutex;
std::optional<sql::Connection> s_chunk_conn;

bool cached(CachedSwitch& c, bool (*read)()) {
    std::lock_guard lock(c.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!c.at || now - *c.at >= std::chrono::seconds(2)) {
        c.value = read();
        c.at = now;
    }
    return c.value;
}

bool read_enabled() {
    const char* v = std::getenv("BREK_CENTRAL_STREAM");
    if (v && std::string_view(v) == "0") return false;
    return !env::switch_file("central_stream.off");
}

bool read_raw() {
    const char* v = std::getenv("BREK_CAPTURE_RAW");
    if (v && std::string_view(v) == "1") return true;
    return env::switch_file("capture_raw.on");
}

}  // namespace

bool enabled() { return cached(s_enabled, read_enabled); }
bool capture_raw_enabled() { return cached(s_raw, read_raw); }

void detail::reset_switch_cache() {
    for (auto* c : {&s_enabled, &s_raw}) {
        std::lock_guard lock(c->mutex);
        c->at.reset();
    }
}

void detail::close_chunk_connection() {
    std::lock_guard lock(s_chunk_mutex);
    s_chunk_conn.reset();
}

void mirror_session(int64_t id) {
    auto conn = session_db::memory_db();
    if (!conn) {
        log::warn(kTarget, "central_stream: mirror_session #{}: {}", id, conn.error().message);
        return;
    }
    auto r = conn->execute(
        "INSERT INTO cs_agent_sessions (legacy_session_id, machine_id, tmux_name, tmux_native_id, pane_id, window_id, "
        "display_name, role, agent_kind, agent_uuid, status, created_at, last_seen_at) "
        "SELECT t.id, t.machine_id, t.tmux_name, t.tmux_native_id, t.pane_id, t.window_id, t.display_name, "
        "COALESCE(t.role, 'engineer'), t.agent_kind, t.agent_session_id, t.status, t.created_at, t.last_seen_at "
        "FROM tmux_sessions t WHERE t.id = ?1 "
        "ON CONFLICT(legacy_session_id) DO UPDATE SET machine_id = excluded.machine_id, tmux_name = excluded.tmux_name, "
        "tmux_native_id = excluded.tmux_native_id, display_name = excluded.display_name, role = excluded.role, "
        "agent_kind = excluded.agent_kind, agent_uuid = excluded.agent_uuid, status = excluded.status, "
        "last_seen_at = excluded.last_seen_at",
        id);
    if (!r) log::warn(kTarget, "central_stream: mirror_session #{}: {}", id, r.error().message);
}

std::optional<int64_t> cs_session_id(sql::Connection& conn, int64_t id) {
    auto r = conn.query_int("SELECT id FROM cs_agent_sessions WHERE legacy_session_id = ?1", id);
    return r ? *r : std::nullopt;
}

void record_stream_chunk(int64_t cs_id, int64_t chunk, std::string_view bytes) {
    std::lock_guard lock(s_chunk_mutex);
    auto& conn = s_chunk_conn;
    if (!conn) {
        auto c = session_db::memory_db();
        if (!c) {
            log::warn(kTarget, "central_stream: no connection for raw output: {}", c.error().message);
            return;
        }
        conn.emplace(std::move(*c));
    }
    const sql::Blob blob{{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}};
    auto r = conn->execute("INSERT INTO cs_stream_raw (session_id, seq, bytes, byte_count, ts) VALUES (?1, ?2, ?3, ?4, ?5)",
                           cs_id, chunk, blob, static_cast<int64_t>(bytes.size()), session_db::unix_timestamp());
    if (!r) log::warn(kTarget, "central_stream: record raw chunk {} of #{} failed: {}", chunk, cs_id, r.error().message);
}

}  // namespace brek::central_stream
