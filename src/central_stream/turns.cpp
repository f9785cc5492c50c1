#include "central_stream/turns.h"

#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "session_log/db.h"

#include <memory>
#include <mutex>

namespace brek::central_stream {
namespace {

constexpr std::string_view kTarget = "brek_core::central_stream";

std::mutex s_listeners_mutex;
std::shared_ptr<const Listeners> s_listeners = std::make_shared<Listeners>();

std::shared_ptr<const Listeners> listeners() {
    std::lock_guard lock(s_listeners_mutex);
    return s_listeners;
}

// Characters as Unicode scalar values: every byte that does not continue a sequence.
int64_t char_count(std::string_view s) {
    int64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(std::string_view s) {
    return text::trim(s).empty();
}

}  // namespace

std::string_view delta_kind(std::string_view role) {
    if (role == "human") return "submit";
    if (role == "agent") return "snapshot";
    if (role == "mesh") return "mesh_in";
    return "event";
}

void set_listeners(Listeners l) {
    auto next = std::make_shared<const Listeners>(std::move(l));
    std::lock_guard lock(s_listeners_mutex);
    s_listeners = std::move(next);
}

void update_listeners(const std::function<void(Listeners&)>& change) {
    std::lock_guard lock(s_listeners_mutex);
    Listeners copy = s_listeners ? *s_listeners : Listeners{};
    change(copy);
    s_listeners = std::make_shared<const Listeners>(std::move(copy));
}

Result<bool> insert_turn(sql::Connection& conn, const TurnIn& t, std::vector<NewRow>& out) {
    const int changed = BREK_TRY(
        conn.execute("INSERT OR IGNORE INTO cs_turns (session_id, seq, role, source, content, char_count, started_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     t.session_id, t.seq, t.role, t.source, t.content, char_count(t.content), t.started_at));
    if (changed == 0) return false;
    if (!blank(t.content))
        out.push_back({t.tmux_name, t.machine_id, NewTurn{t.session_id, t.role, t.content, t.started_at}});
    return true;
}

Result<bool> record_turn(sql::Connection& conn, const TurnIn& t) {
    std::vector<NewRow> rows;
    const bool stored = BREK_TRY(insert_turn(conn, t, rows));
    announce(rows);
    return stored;
}

Result<bool> insert_turn_dedup(sql::Connection& conn, const TurnIn& t, std::vector<NewRow>& out) {
    auto at =
        BREK_TRY(conn.prepare("SELECT role, content, started_at FROM cs_turns WHERE session_id = ?1 AND seq = ?2"));
    BREK_TRY_VOID(at.bind_all(t.session_id, t.seq));
    const bool taken = BREK_TRY(at.step());
    if (taken && at.text(0) == t.role && at.text(1) == t.content && at.real(2) == t.started_at) return false;
    at = {};
    const auto equal =
        BREK_TRY(conn.query_int("SELECT EXISTS(SELECT 1 FROM cs_turns WHERE started_at = ?1 AND session_id = ?2 AND "
                                "role = ?3 AND content = ?4)",
                                t.started_at, t.session_id, t.role, t.content));
    if (equal.value_or(0) != 0) return false;
    TurnIn placed = t;
    if (taken) {
        const auto next = BREK_TRY(
            conn.query_int("SELECT COALESCE(MAX(seq), -1) + 1 FROM cs_turns WHERE session_id = ?1", t.session_id));
        placed.seq = next.value_or(0);
    }
    return insert_turn(conn, placed, out);
}

Result<bool> insert_event(sql::Connection& conn, const EventIn& e, std::vector<NewRow>& out) {
    const int changed =
        BREK_TRY(conn.execute("INSERT OR IGNORE INTO cs_events (session_id, kind, source, payload, ts, dedup_key) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              e.session_id, e.kind, e.source, e.payload, e.ts, e.dedup_key));
    if (changed == 0) return false;
    if ((e.kind == "tool_use" || e.kind == "tool_result") && !blank(e.payload))
        out.push_back({e.tmux_name, e.machine_id, NewEvent{e.payload, e.ts}});
    return true;
}

Result<bool> record_event(sql::Connection& conn, const EventIn& e) {
    std::vector<NewRow> rows;
    const bool stored = BREK_TRY(insert_event(conn, e, rows));
    announce(rows);
    return stored;
}

void announce(const std::vector<NewRow>& rows) {
    if (rows.empty()) return;
    const auto l = listeners();
    for (const auto& row : rows) {
        if (const auto* turn = std::get_if<NewTurn>(&row.kind)) {
            if (l->transcript_delta)
                l->transcript_delta(row.tmux_name, row.machine_id, delta_kind(turn->role), turn->content,
                                    turn->started_at);
            if (l->language_reminder)
                l->language_reminder(turn->cs_session_id, row.tmux_name, row.machine_id, turn->role, turn->content,
                                     turn->started_at);
            if (l->report_shape)
                l->report_shape(turn->cs_session_id, row.tmux_name, row.machine_id, turn->role, turn->content,
                                turn->started_at);
        } else if (const auto* event = std::get_if<NewEvent>(&row.kind)) {
            if (l->transcript_delta)
                l->transcript_delta(row.tmux_name, row.machine_id, "event", event->payload, event->ts);
        }
    }
}

std::string turns_transcript(sql::Connection& conn, int64_t cs_session_id, size_t max_chars, double from, double to) {
    auto stmt = conn.prepare(
        "SELECT role, content FROM cs_turns WHERE session_id = ?1 AND started_at >= ?2 AND started_at < ?3 "
        "ORDER BY seq ASC");
    if (!stmt || !stmt->bind_all(cs_session_id, from, to)) return {};
    std::string out;
    for (;;) {
        auto more = stmt->step();
        if (!more) break;  // a failing step ends the text; rows read so far stay
        if (!*more) break;
        const std::string role = stmt->text(0);
        out += role == "human" ? "Human" : role == "agent" ? "Agent" : role;
        out += ": ";
        out += text::trim(stmt->text(1));
        out += "\n\n";
    }
    const auto total = static_cast<size_t>(char_count(out));
    if (total <= max_chars) return out;
    size_t drop = total - max_chars, i = 0;
    // Skip `drop` characters, landing on the start of a character.
    for (; i < out.size(); ++i) {
        if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
        if (drop == 0) break;
        --drop;
    }
    return out.substr(i);
}

void record_stream_chunk(int64_t cs_session_id, int64_t seq, std::string_view bytes) {
    if (cs_session_id < 1 || bytes.empty()) return;
    auto rw = session_log::shared_rw();
    if (!rw) {
        log::warn(kTarget, "central_stream: stream_raw no conn: {}", rw.error().message);
        return;
    }
    const sql::Blob blob{{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}};
    auto r = rw->conn().execute(
        "INSERT INTO cs_stream_raw (session_id, seq, bytes, byte_count, ts) VALUES (?1, ?2, ?3, ?4, ?5)", cs_session_id,
        seq, blob, static_cast<int64_t>(bytes.size()), session_db::unix_timestamp());
    if (!r) log::warn(kTarget, "central_stream: stream_raw insert failed: {}", r.error().message);
}

}  // namespace brek::central_stream
