#include "scheduler/tasks.h"

#include "base/text.h"
#include "session_log/db.h"
#include "session_log/projects.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace brek::scheduler {
namespace {

using nlohmann::json;

json opt_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

Result<std::vector<Scheduled>> collect(sql::Statement& stmt) {
    std::vector<Scheduled> out;
    while (BREK_TRY(stmt.step()))
        if (auto row = task_from_row(stmt)) out.push_back(std::move(*row));  // an unreadable row is skipped
    return out;
}

std::string last_piece(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The project a task belongs to: its target session's, else its folder's.
std::optional<int64_t> task_project(const Scheduled& task) {
    if (task.target_session_id)
        if (auto row = session_log::load_session(*task.target_session_id); row && *row && (*row)->project_id)
            return (*row)->project_id;
    if (task.target_project)
        if (auto id = session_log::project_id_for_path("local", *task.target_project); id && *id) return *id;
    return std::nullopt;
}

// The members both window shapes share.
json common_object(const Scheduled& t) {
    return json{{"id", t.id},
                {"task", t.task},
                {"repeat", Repeat::load(t.repeat).label()},
                {"target", target_label(t)},
                {"next_run", opt_number(t.next_run)},
                {"last_run", opt_number(t.last_run)},
                {"last_result", t.last_result ? json(*t.last_result) : json(nullptr)},
                {"paused", t.paused}};
}

}  // namespace

bool Scheduled::has_script() const { return script && !text::trim(*script).empty(); }

Result<void> create_table(sql::Connection& conn) {
    // The newest column present means every earlier step ran: one look-up on the tick's path.
    if (BREK_TRY(conn.query_int("SELECT 1 FROM pragma_table_info('scheduled_tasks') WHERE name = 'script_held'")))
        return {};
    BREK_TRY_VOID(conn.exec(
        "CREATE TABLE IF NOT EXISTS scheduled_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, task TEXT NOT NULL, "
        "when_text TEXT NOT NULL, repeat TEXT NOT NULL, target_kind TEXT NOT NULL, target_session_id INTEGER, "
        "target_project TEXT, created_by INTEGER, next_run REAL, last_run REAL, last_result TEXT, "
        "active INTEGER NOT NULL DEFAULT 1, created_at REAL NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_sched_due ON scheduled_tasks(active, next_run);"));
    const auto columns = session_log::table_column_names(conn, "scheduled_tasks");
    auto has = [&](std::string_view c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
    if (!has("script")) BREK_TRY_VOID(conn.exec("ALTER TABLE scheduled_tasks ADD COLUMN script TEXT"));
    if (!has("paused"))
        BREK_TRY_VOID(conn.exec("ALTER TABLE scheduled_tasks ADD COLUMN paused INTEGER NOT NULL DEFAULT 0"));
    if (!has("script_held"))
        BREK_TRY_VOID(conn.exec("ALTER TABLE scheduled_tasks ADD COLUMN script_held INTEGER NOT NULL DEFAULT 0"));
    return {};
}

Result<Scheduled> task_from_row(const sql::Statement& row) {
    auto expect = [&](int col, int type) -> bool { return row.is_null(col) || row.column_type(col) == type; };
    // SQLITE_INTEGER 1, SQLITE_FLOAT 2, SQLITE_TEXT 3
    auto number = [&](int col) { return row.is_null(col) || row.column_type(col) == 1 || row.column_type(col) == 2; };
    if (row.column_type(0) != 1 || !expect(5, 1) || !expect(7, 1) || !number(8) || !number(9) ||
        row.column_type(11) != 1 || row.column_type(13) != 1 || !expect(6, 3) || !expect(10, 3) || !expect(12, 3))
        return fail("scheduled task row has a value of the wrong type");
    Scheduled s;
    s.id = row.int64(0);
    s.task = row.text(1);
    s.when_text = row.text(2);
    s.repeat = row.text(3);
    s.target_kind = row.text(4);
    s.target_session_id = row.int64_opt(5);
    s.target_project = row.text_opt(6);
    s.created_by = row.int64_opt(7);
    s.next_run = row.real_opt(8);
    s.last_run = row.real_opt(9);
    s.last_result = row.text_opt(10);
    s.active = row.int64(11) != 0;
    s.script = row.text_opt(12);
    s.paused = row.int64(13) != 0;
    s.script_held = !row.is_null(14) && row.int64(14) != 0;
    return s;
}

Result<int64_t> add_into(sql::Connection& conn, const NewScheduled& t) {
    BREK_TRY_VOID(create_table(conn));
    // An agent's script never runs unseen: the task waits, paused, until the user resumes it.
    const bool held = t.script && !text::trim(*t.script).empty() && !t.requested_by.is_user();
    BREK_TRY_VOID(conn.execute(
        "INSERT INTO scheduled_tasks (task, when_text, repeat, target_kind, target_session_id, target_project, "
        "created_by, next_run, active, created_at, script, paused, script_held) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?11)",
        t.task, t.when_text, t.repeat.store(), t.target_kind, t.target_session_id, t.target_project, t.created_by,
        t.next_run, now_s(), t.script, held));
    return conn.last_insert_rowid();
}

Result<std::optional<Scheduled>> get_into(sql::Connection& conn, int64_t id) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(conn.prepare(fmt::format("SELECT {} FROM scheduled_tasks WHERE id = ?1", kTaskColumns)));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<Scheduled>{};
    return std::optional<Scheduled>(BREK_TRY(task_from_row(stmt)));
}

Result<std::vector<Scheduled>> list_into(sql::Connection& conn, double since) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(conn.prepare(
        fmt::format("SELECT {} FROM scheduled_tasks WHERE active = 1 OR last_run >= ?1 "
                    "ORDER BY active DESC, COALESCE(next_run, last_run) ASC LIMIT 200",
                    kTaskColumns)));
    BREK_TRY_VOID(stmt.bind(1, since));
    return collect(stmt);
}

Result<std::vector<Scheduled>> active_into(sql::Connection& conn) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(conn.prepare(
        fmt::format("SELECT {} FROM scheduled_tasks WHERE active = 1 "
                    "ORDER BY paused ASC, next_run IS NULL, next_run ASC LIMIT 500",
                    kTaskColumns)));
    return collect(stmt);
}

Result<bool> remove_into(sql::Connection& conn, int64_t id) {
    BREK_TRY_VOID(create_table(conn));
    const int changed =
        BREK_TRY(conn.execute("UPDATE scheduled_tasks SET active = 0, next_run = NULL WHERE id = ?1 AND active = 1", id));
    return changed > 0;
}

Result<bool> set_paused_into(sql::Connection& conn, int64_t id, bool paused, double now, const Changer& by) {
    auto row = BREK_TRY(get_into(conn, id));
    if (!row || !row->active || row->paused == paused) return false;
    // Only the user releases a script an agent asked for.
    if (!paused && row->script_held && !by.is_user()) return false;
    std::optional<double> next = row->next_run;
    if (!paused) {
        const Repeat r = Repeat::load(row->repeat);
        if (r.kind != Repeat::Kind::Once && !(row->next_run && *row->next_run > now))
            next = next_after(r, row->next_run, now);
    }
    const int changed = BREK_TRY(conn.execute(
        "UPDATE scheduled_tasks SET paused = ?1, next_run = ?2, script_held = CASE WHEN ?1 = 0 THEN 0 ELSE script_held "
        "END WHERE id = ?3 AND active = 1",
        paused, next, id));
    return changed > 0;
}

std::expected<double, std::string> set_when_into(sql::Connection& conn, int64_t id, std::string_view when_text,
                                                 double now) {
    auto row = get_into(conn, id);
    if (!row) return std::unexpected(row.error().message);
    const std::string not_active = fmt::format("schedule #{} is not active", id);
    if (!*row || !(*row)->active) return std::unexpected(not_active);
    auto when = parse_when(when_text, now);
    if (!when) return std::unexpected(when.error().message);
    auto changed = conn.execute(
        "UPDATE scheduled_tasks SET when_text = ?1, repeat = ?2, next_run = ?3 WHERE id = ?4 AND active = 1",
        text::trim(when_text), when->repeat.store(), when->first_run, id);
    if (!changed) return std::unexpected(changed.error().message);
    if (*changed == 0) return std::unexpected(not_active);
    return when->first_run;
}

Result<bool> may_change(sql::Connection& conn, const Scheduled& task, const Changer& by) {
    (void)conn;
    if (by.is_user()) return true;
    if (task.created_by && *task.created_by == *by.session_id) return true;
    auto caller = BREK_TRY(session_log::load_session(*by.session_id));
    if (!caller || !caller->is_manager() || caller->status == "closed") return false;
    if (task.target_kind == "manager") return false;  // the top-level Manager's own tasks: the user or the creator
    const auto project = task_project(task);
    return project && caller->project_id == project;
}

std::string target_label(const Scheduled& task) {
    if (task.target_kind == "manager") return "Manager";
    if (task.target_kind == "session") {
        const int64_t id = task.target_session_id.value_or(0);
        auto row = session_log::load_session(id);
        if (row && *row) {
            const auto& r = **row;
            const std::string name = r.display_name && !r.display_name->empty() ? *r.display_name : r.tmux_name;
            return fmt::format("{} (session {})", name, id);
        }
        return fmt::format("session {}", id);
    }
    return fmt::format("Manager of {}", task.target_project ? last_piece(*task.target_project) : "?");
}

std::string manager_path() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Library/Application Support/BrekTerminal/manager";
}

json settings_object(const Scheduled& t) {
    json made_by = nullptr;
    if (t.created_by)
        if (auto row = session_log::load_session(*t.created_by); row && *row) {
            const auto& r = **row;
            made_by = r.display_name && !text::trim(*r.display_name).empty() ? *r.display_name : r.tmux_name;
        }
    json o = common_object(t);
    o["has_script"] = t.has_script();
    o["script_held"] = t.script_held;
    o["created_by"] = t.created_by ? json(*t.created_by) : json(nullptr);
    o["made_by"] = made_by;
    o["when_text"] = t.when_text;
    return o;
}

json today_object(const Scheduled& t) {
    json o = common_object(t);
    o["active"] = t.active;
    return o;
}

std::vector<json> settings_json() {
    std::vector<Scheduled> rows;
    {
        auto conn = session_log::shared_rw();
        if (!conn) return {};
        auto list = active_into(conn->conn());
        if (!list) return {};
        rows = std::move(*list);
    }
    std::vector<json> out;
    for (const auto& r : rows) out.push_back(settings_object(r));
    return out;
}

std::vector<json> today_json() {
    std::vector<Scheduled> rows;
    {
        auto conn = session_log::shared_rw();
        if (!conn) return {};
        auto list = list_into(conn->conn(), local_day_start(now_s()));
        if (!list) return {};
        rows = std::move(*list);
    }
    std::vector<json> out;
    for (const auto& r : rows) out.push_back(today_object(r));
    return out;
}

}  // namespace brek::scheduler
