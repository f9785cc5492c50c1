#include "session_log/lookup.h"

#include "base/log.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"

namespace brek::session_log {

namespace lookup_sql {
const std::string_view kActiveByName = "WHERE t.tmux_name = ?1 AND t.status = 'active' ORDER BY t.id DESC";
const std::string_view kFindSessionByNameAndMachine =
    "WHERE t.tmux_name = ?1 AND t.machine_id = ?2 AND t.status = 'active' "
    "ORDER BY (t.tmux_created_at IS NOT NULL AND t.tmux_created_at = ?3) DESC, t.id DESC LIMIT 1";
}  // namespace lookup_sql

namespace {

constexpr std::string_view kComm = "brek::comm";

std::string opt_debug(const std::optional<int64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

std::string list_at(const std::vector<TmuxSessionRecord>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ", ") + fmt::format("id={}@{}", r.id, r.machine_id);
    return out;
}

std::string list_ids(const std::vector<TmuxSessionRecord>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ", ") + fmt::format("id={}", r.id);
    return out;
}

std::string normalise_machine(std::string_view id) {
    if (is_local_machine(id)) return "local";
    const auto b = id.find_first_not_of(" \t\r\n\f\v");
    const auto e = id.find_last_not_of(" \t\r\n\f\v");
    return std::string(id.substr(b, e - b + 1));
}

Result<std::optional<TmuxSessionRecord>> pick_record(const std::string& where, const std::string& name,
                                                     const std::string& machine, std::optional<int64_t> live) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(std::string(kRecordSelect) + where));
    BREK_TRY_VOID(stmt.bind_all(name, machine, live));
    if (!BREK_TRY(stmt.step())) return std::optional<TmuxSessionRecord>{};
    return std::optional<TmuxSessionRecord>(BREK_TRY(record_from_row(stmt)));
}

Result<std::optional<int64_t>> pick_id(const std::string& sql, const std::string& name, const std::string& machine,
                                       std::optional<int64_t> live) {
    auto ro = BREK_TRY(shared_ro());
    return ro.query_int(sql, name, machine, live);
}

// Built in place: GCC 12 misreads the aggregate form of a variant of vectors as uninitialised.
NameLookup found(TmuxSessionRecord r) {
    NameLookup out;
    out.outcome.emplace<NameLookup::Found>(NameLookup::Found{std::move(r)});
    return out;
}
NameLookup not_found() {
    NameLookup out;
    out.outcome.emplace<NameLookup::NotFound>();
    return out;
}
NameLookup ambiguous(std::vector<TmuxSessionRecord> rows) {
    NameLookup out;
    out.outcome.emplace<NameLookup::Ambiguous>(NameLookup::Ambiguous{std::move(rows)});
    return out;
}

}  // namespace

std::optional<TmuxSessionRecord> NameLookup::unique() && {
    if (auto* f = std::get_if<Found>(&outcome)) return std::move(f->record);
    return std::nullopt;
}

Result<TmuxSessionRecord> NameLookup::require_unique(const std::string& name) && {
    if (auto* f = std::get_if<Found>(&outcome)) return std::move(f->record);
    if (auto* a = std::get_if<Ambiguous>(&outcome))
        return fail(fmt::format("tmux name '{}' is ambiguous: {} active sessions ({}) — address by session id or machine",
                                name, a->records.size(), list_at(a->records)));
    return fail(fmt::format("node '{}' not found", name));
}

Result<std::vector<TmuxSessionRecord>> find_active_sessions_by_name_in(sql::Connection& conn, const std::string& name) {
    auto stmt = BREK_TRY(conn.prepare(std::string(kRecordSelect) + std::string(lookup_sql::kActiveByName)));
    BREK_TRY_VOID(stmt.bind(1, name));
    return collect_records(stmt);
}

Result<std::vector<TmuxSessionRecord>> find_active_sessions_by_name(const std::string& name) {
    auto ro = BREK_TRY(shared_ro());
    return find_active_sessions_by_name_in(ro, name);
}

Result<NameLookup> lookup_active_session_by_name_in(sql::Connection& conn, const std::string& name) {
    auto rows = BREK_TRY(find_active_sessions_by_name_in(conn, name));
    if (rows.empty()) {
        log::debug(kComm, "comm.resolve name='{}' (no machine) -> NO active session", name);
        return not_found();
    }
    if (rows.size() == 1) {
        const auto& r = rows.front();
        log::debug(kComm, "comm.resolve name='{}' (no machine) -> id={} machine={} project_id={}", name, r.id,
                   r.machine_id, opt_debug(r.project_id));
        return found(std::move(rows.front()));
    }
    log::warn(kComm,
              "comm.resolve.AMBIGUOUS name='{}' matched {} active rows ({}) — REFUSING to pick; address by session id "
              "or machine",
              name, rows.size(), list_at(rows));
    return ambiguous(std::move(rows));
}

Result<NameLookup> lookup_active_session_by_name(const std::string& name) {
    auto ro = BREK_TRY(shared_ro());
    return lookup_active_session_by_name_in(ro, name);
}

Result<NameLookup> lookup_caller_by_name_in(sql::Connection& conn, const std::string& name,
                                            const std::string& machine_id) {
    const std::string machine = normalise_machine(machine_id);
    auto rows = BREK_TRY(find_active_sessions_by_name_in(conn, name));
    std::vector<TmuxSessionRecord> mine;
    for (auto& r : rows)
        if (normalise_machine(r.machine_id) == machine) mine.push_back(std::move(r));
    if (mine.empty()) return not_found();
    if (mine.size() == 1) return found(std::move(mine.front()));
    log::warn(kComm, "comm.caller.AMBIGUOUS name='{}'@{} matched {} active rows ({}) — refusing to pick the caller", name,
              machine, mine.size(), list_ids(mine));
    return ambiguous(std::move(mine));
}

Result<NameLookup> lookup_caller_by_name(const std::string& name, const std::string& machine_id) {
    auto ro = BREK_TRY(shared_ro());
    return lookup_caller_by_name_in(ro, name, machine_id);
}

Result<std::optional<TmuxSessionRecord>> find_session_by_name_and_machine(const std::string& name,
                                                                          const std::string& machine_id) {
    auto row = BREK_TRY(pick_record(std::string(lookup_sql::kFindSessionByNameAndMachine), name, machine_id,
                                    live_tmux_created(name, machine_id)));
    if (!row) {
        log::debug(kComm, "comm.resolve name='{}'@{} -> NO active session", name, machine_id);
        return row;
    }
    int64_t count = 0;
    if (auto ro = shared_ro()) {
        if (auto n = ro->query_int(
                "SELECT COUNT(*) FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 AND status = 'active'",
                name, machine_id);
            n && *n)
            count = **n;
    }
    if (count < 2)
        log::debug(kComm, "comm.resolve name='{}'@{} -> id={} project_id={} role={}", name, machine_id, row->id,
                   opt_debug(row->project_id), row->role);
    else
        log::warn(kComm,
                  "comm.resolve.AMBIGUOUS name='{}'@{} matched {} active rows — picked id={} (project_id={}); name "
                  "addressing is unsafe here, prefer session_id",
                  name, machine_id, count, row->id, opt_debug(row->project_id));
    return row;
}

Result<std::optional<TmuxSessionRecord>> find_open_session_by_name_and_machine(const std::string& name,
                                                                               const std::string& machine_id) {
    return pick_record(
        "WHERE t.tmux_name = ?1 AND t.machine_id = ?2 AND t.status <> 'closed' "
        "ORDER BY (t.tmux_created_at IS NOT NULL AND t.tmux_created_at = ?3) DESC, (t.status = 'active') DESC, "
        "t.id DESC LIMIT 1",
        name, machine_id, live_tmux_created(name, machine_id));
}

Result<std::optional<int64_t>> find_live_session_id_by_name_and_machine(const std::string& name,
                                                                        const std::string& machine_id) {
    return pick_id(
        "SELECT id FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 AND status IN ('active', 'detached') "
        "ORDER BY (tmux_created_at IS NOT NULL AND tmux_created_at = ?3) DESC, (status = 'active') DESC, id DESC "
        "LIMIT 1",
        name, machine_id, live_tmux_created(name, machine_id));
}

Result<std::optional<int64_t>> id_for_name_and_machine(const std::string& name, const std::string& machine_id) {
    return pick_id(
        "SELECT id FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 AND status = 'active' "
        "ORDER BY (tmux_created_at IS NOT NULL AND tmux_created_at = ?3) DESC, id DESC LIMIT 1",
        name, machine_id, live_tmux_created(name, machine_id));
}

Result<std::optional<int64_t>> resolve_session_id_in(sql::Connection& conn, const std::string& name,
                                                     const std::string& machine_id, ClosedRows closed,
                                                     std::optional<int64_t> live_created) {
    std::string sql = "SELECT id FROM tmux_sessions WHERE tmux_name = ?1 AND machine_id = ?2 ";
    if (closed == ClosedRows::Exclude) sql += "AND status <> 'closed' ";
    sql +=
        "ORDER BY (tmux_created_at IS NOT NULL AND tmux_created_at = ?3) DESC, (status = 'active') DESC, "
        "(status <> 'closed') DESC, id DESC LIMIT 1";
    return conn.query_int(sql, name, machine_id, live_created);
}

Result<std::optional<int64_t>> resolve_session_id(const std::string& name, const std::string& machine_id,
                                                  ClosedRows closed) {
    const auto live = live_tmux_created(name, machine_id);
    auto ro = BREK_TRY(shared_ro());
    return resolve_session_id_in(ro, name, machine_id, closed, live);
}

std::optional<int64_t> latest_session_id_for_tmux(const std::string& name) {
    auto ro = shared_ro();
    if (!ro) return std::nullopt;
    auto id = ro->query_int(
        "SELECT s.id FROM sessions s JOIN tmux_sessions t ON s.tmux_session_id = t.id WHERE t.tmux_name = ?1 "
        "ORDER BY s.started_at DESC LIMIT 1",
        name);
    return id ? *id : std::nullopt;
}

}  // namespace brek::session_log
