#include "session_log/schema.h"

#include "base/log.h"
#include "central_stream/schema.h"
#include "machine/machine.h"
#include "memory_layers/memory_layers.h"
#include "project_merge/project_merge.h"
#include "pages/pages.h"
#include "session_log/db.h"
#include "session_snapshot/schema.h"

#include <array>
#include <string_view>

namespace brek::session_log {
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";

// The manager agent's own project lives in <app support>/manager. The folder
// differs between machines (and between this Linux layout and other homes), so
// the match is on its last two components.
constexpr std::string_view kManagerHomePattern = "%/BrekTerminal/manager";

// Core creation steps, numbered 0 to 33 in this order; the first failure stops create_schema.
constexpr std::array<std::string_view, 34> kCoreSteps = {
    // 0
    "CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, session_uuid TEXT NOT NULL, "
    "shell TEXT NOT NULL, cols INTEGER NOT NULL, rows INTEGER NOT NULL, cwd TEXT, "
    "project_id INTEGER REFERENCES projects(id), tmux_session_id INTEGER REFERENCES tmux_sessions(id), "
    "started_at REAL NOT NULL, ended_at REAL, exit_code INTEGER, tags TEXT, summary TEXT, metadata TEXT)",
    // 1
    "CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions(started_at)",
    // 2
    "CREATE TABLE IF NOT EXISTS projects (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_id TEXT NOT NULL, "
    "project_name TEXT, project_path TEXT, created_at REAL NOT NULL, updated_at REAL NOT NULL)",
    // 3
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_machine_path ON projects(machine_id, project_path)",
    // 4
    "CREATE INDEX IF NOT EXISTS idx_projects_machine_name ON projects(machine_id, project_name)",
    // 5
    "CREATE INDEX IF NOT EXISTS idx_sessions_project_id ON sessions(project_id)",
    // 6
    "CREATE INDEX IF NOT EXISTS idx_sessions_tmux_session ON sessions(tmux_session_id)",
    // 7
    "CREATE TABLE IF NOT EXISTS tmux_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, tmux_name TEXT NOT NULL, "
    "machine_id TEXT NOT NULL, project_id INTEGER REFERENCES projects(id), created_at REAL NOT NULL, "
    "last_seen_at REAL, status TEXT NOT NULL DEFAULT 'active')",
    // 8
    "CREATE INDEX IF NOT EXISTS idx_tmux_machine ON tmux_sessions(machine_id)",
    // 9
    "CREATE INDEX IF NOT EXISTS idx_tmux_project_id ON tmux_sessions(project_id)",
    // 10
    "CREATE INDEX IF NOT EXISTS idx_tmux_status ON tmux_sessions(status)",
    // 11
    "CREATE TABLE IF NOT EXISTS session_id_aliases (old_id INTEGER PRIMARY KEY, "
    "canonical_id INTEGER NOT NULL REFERENCES tmux_sessions(id), created_at REAL NOT NULL)",
    // 12
    "CREATE INDEX IF NOT EXISTS idx_session_alias_canonical ON session_id_aliases(canonical_id)",
    // 13
    "CREATE TABLE IF NOT EXISTS session_nudges (session_id INTEGER NOT NULL, nudge_id TEXT NOT NULL, "
    "fired_at REAL NOT NULL, PRIMARY KEY (session_id, nudge_id))",
    // 14
    "CREATE TABLE IF NOT EXISTS house_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, triggers TEXT NOT NULL DEFAULT '', "
    "rule_text TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, project_id INTEGER, project_name TEXT, "
    "created_at REAL NOT NULL)",
    // 15
    "CREATE TABLE IF NOT EXISTS operator_conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT NOT NULL, "
    "content TEXT NOT NULL, source TEXT, tool_calls TEXT, tool_call_id TEXT, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    // 16
    "CREATE INDEX IF NOT EXISTS idx_op_conv_created ON operator_conversations(created_at)",
    // 17
    "CREATE TABLE IF NOT EXISTS operator_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
    "instruction TEXT, project TEXT, operator_name TEXT, status TEXT NOT NULL DEFAULT 'pending', due_at REAL, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')), completed_at REAL, result_summary TEXT)",
    // 18
    "CREATE INDEX IF NOT EXISTS idx_op_tasks_status ON operator_tasks(status)",
    // 19
    "CREATE INDEX IF NOT EXISTS idx_op_tasks_due ON operator_tasks(due_at)",
    // 20
    "CREATE TABLE IF NOT EXISTS dashboard_widgets (id INTEGER PRIMARY KEY AUTOINCREMENT, widget_type TEXT NOT NULL, "
    "title TEXT NOT NULL, data TEXT NOT NULL, position INTEGER NOT NULL DEFAULT 0, width TEXT NOT NULL DEFAULT 'full', "
    "updated_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    // 21
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_dashboard_widgets_title ON dashboard_widgets(title)",
    // 22
    "CREATE TABLE IF NOT EXISTS scheduled_activities (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
    "instruction TEXT NOT NULL, interval_seconds INTEGER NOT NULL, preferred_hour INTEGER, last_run_at REAL, "
    "enabled INTEGER NOT NULL DEFAULT 1, created_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    // 23
    "CREATE TABLE IF NOT EXISTS operator_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, "
    "category TEXT NOT NULL DEFAULT 'general', value TEXT NOT NULL, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')), updated_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    // 24
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_op_memory_key_cat ON operator_memory(key, category)",
    // 25
    "CREATE INDEX IF NOT EXISTS idx_op_memory_category ON operator_memory(category)",
    // 26
    "CREATE TABLE IF NOT EXISTS conversation_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER REFERENCES sessions(id), tmux_name TEXT NOT NULL, machine_id TEXT NOT NULL DEFAULT 'local', "
    "kind TEXT NOT NULL, source TEXT NOT NULL, peer TEXT, content TEXT, timestamp REAL NOT NULL)",
    // 27
    "CREATE INDEX IF NOT EXISTS idx_convev_tmux_time ON conversation_events(tmux_name, timestamp)",
    // 28
    "CREATE INDEX IF NOT EXISTS idx_convev_machine_tmux ON conversation_events(machine_id, tmux_name, timestamp)",
    // 29
    "CREATE INDEX IF NOT EXISTS idx_convev_kind ON conversation_events(kind)",
    // 30
    "CREATE INDEX IF NOT EXISTS idx_convev_session_id ON conversation_events(session_id) WHERE session_id IS NOT NULL",
    // 31
    "CREATE TABLE IF NOT EXISTS chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL, "
    "chat_name TEXT, direction TEXT NOT NULL, sender TEXT, text TEXT NOT NULL, quoted_msg_id INTEGER, ts REAL NOT NULL, "
    "routed_to TEXT, route_reason TEXT)",
    // 32
    "CREATE INDEX IF NOT EXISTS idx_chat_messages_chat_ts ON chat_messages(chat_id, ts DESC)",
    // 33
    "CREATE INDEX IF NOT EXISTS idx_chat_messages_routed ON chat_messages(routed_to)",
};

constexpr std::array<std::string_view, 16> kLegacyDrops = {
    "DROP TRIGGER IF EXISTS commands_ai",   "DROP TRIGGER IF EXISTS commands_ad",
    "DROP TRIGGER IF EXISTS commands_au",   "DROP TRIGGER IF EXISTS summaries_ai",
    "DROP TRIGGER IF EXISTS summaries_ad",  "DROP TRIGGER IF EXISTS summaries_au",
    "DROP TRIGGER IF EXISTS activity_ai",   "DROP TRIGGER IF EXISTS activity_ad",
    "DROP TRIGGER IF EXISTS activity_au",   "DROP TABLE IF EXISTS commands_fts",
    "DROP TABLE IF EXISTS command_summaries_fts", "DROP TABLE IF EXISTS activity_log_fts",
    "DROP TABLE IF EXISTS command_summaries", "DROP TABLE IF EXISTS commands",
    "DROP TABLE IF EXISTS events",          "DROP TABLE IF EXISTS activity_log",
};

// Runs one statement whose failure is expected on files that already have what it adds.
void run_ignoring(sql::Connection& conn, std::string_view statement) { (void)conn.exec(statement); }

void run_all_ignoring(sql::Connection& conn, std::initializer_list<std::string_view> statements) {
    for (auto s : statements) run_ignoring(conn, s);
}

}  // namespace

Result<void> create_schema(sql::Connection& conn) {
    // 1. Legacy clean-up.
    for (auto drop : kLegacyDrops) run_ignoring(conn, drop);

    // 2-3. Core tables and indexes; wait out other connections meanwhile.
    (void)conn.set_busy_timeout(30000);
    for (size_t step = 0; step < kCoreSteps.size(); ++step) {
        if (auto r = conn.exec(kCoreSteps[step]); !r) {
            log::error(kTarget, "session_log: core DDL step {} failed: {} — {}...", step, r.error().message,
                       kCoreSteps[step].substr(0, 60));
            (void)conn.set_busy_timeout(5000);
            return std::unexpected(r.error());
        }
    }
    // 4.
    (void)conn.set_busy_timeout(5000);

    // 5. Project memory.
    BREK_TRY_VOID(conn.exec(
        "CREATE TABLE IF NOT EXISTS project_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "project_id INTEGER NOT NULL REFERENCES projects(id), category TEXT NOT NULL, title TEXT NOT NULL, "
        "body TEXT NOT NULL, embedding BLOB, created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
        "updated_at REAL NOT NULL DEFAULT (strftime('%s','now')));"
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_project_memory_key ON project_memory(project_id, category, title);"
        "CREATE INDEX IF NOT EXISTS idx_project_memory_project ON project_memory(project_id, category);"));

    // 6. Layered memory.
    if (memory_layers::enabled()) BREK_TRY_VOID(memory_layers::migrate(conn, "project_memory"));

    // 7. Pages library.
    BREK_TRY_VOID(pages::create_table(conn));

    // 8. Column additions on sessions and tmux_sessions.
    run_all_ignoring(conn, {
        "ALTER TABLE sessions ADD COLUMN project_id INTEGER REFERENCES projects(id)",
        "ALTER TABLE sessions ADD COLUMN tmux_session_id INTEGER REFERENCES tmux_sessions(id)",
        "ALTER TABLE tmux_sessions ADD COLUMN project_id INTEGER REFERENCES projects(id)",
        "ALTER TABLE tmux_sessions ADD COLUMN display_name TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN role TEXT NOT NULL DEFAULT 'engineer'",
    });
    BREK_TRY_VOID(conn.execute("UPDATE tmux_sessions SET role = 'engineer' WHERE role = 'system_manager'"));
    run_all_ignoring(conn, {
        "ALTER TABLE tmux_sessions ADD COLUMN pane_id TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN window_id TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN tmux_native_id TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN tmux_created_at INTEGER",
        "ALTER TABLE tmux_sessions ADD COLUMN agent_session_id TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN agent_kind TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN name_source TEXT",
    });

    // 9. Managers carry their project's name.
    if (auto r = sync_manager_names(conn); !r)
        log::warn(kTarget, "session_log: naming Managers after their projects failed: {}", r.error().message);

    // 10. Resting, delegation and the tmux indexes; then release the pane
    // bindings of finished rows. The unique pane index comes first: on a file
    // whose closed rows still share pane ids it fails now and succeeds next start.
    run_all_ignoring(conn, {
        "ALTER TABLE tmux_sessions ADD COLUMN rested_at REAL",
        "ALTER TABLE tmux_sessions ADD COLUMN rest_reason TEXT",
        "ALTER TABLE tmux_sessions ADD COLUMN delegated_by INTEGER",
        "CREATE INDEX IF NOT EXISTS idx_tmux_native_id ON tmux_sessions(machine_id, tmux_native_id)",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_tmux_native_generation ON tmux_sessions(machine_id, tmux_native_id, "
        "tmux_created_at) WHERE tmux_native_id IS NOT NULL AND tmux_created_at IS NOT NULL",
        "CREATE INDEX IF NOT EXISTS idx_tmux_role ON tmux_sessions(role)",
        "CREATE INDEX IF NOT EXISTS idx_tmux_name_status ON tmux_sessions(tmux_name, status)",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_tmux_machine_pane ON tmux_sessions(machine_id, pane_id) "
        "WHERE pane_id IS NOT NULL",
        "UPDATE tmux_sessions SET pane_id = NULL, window_id = NULL WHERE status = 'closed' AND pane_id IS NOT NULL",
    });

    // 11. Scheduled activities and operator conversations.
    run_all_ignoring(conn, {
        "ALTER TABLE scheduled_activities ADD COLUMN preferred_hour INTEGER",
        "ALTER TABLE operator_conversations ADD COLUMN phone_number TEXT",
        "ALTER TABLE operator_conversations ADD COLUMN channel TEXT DEFAULT 'operator'",
        "CREATE INDEX IF NOT EXISTS idx_op_conv_phone ON operator_conversations(phone_number)",
        "CREATE INDEX IF NOT EXISTS idx_op_conv_channel ON operator_conversations(channel)",
    });

    // 12. Inbox rows address sessions by id (the inbox creates its own table).
    run_all_ignoring(conn, {
        "ALTER TABLE agent_inbox ADD COLUMN to_session_id INTEGER REFERENCES tmux_sessions(id)",
        "ALTER TABLE agent_inbox ADD COLUMN from_session_id INTEGER REFERENCES tmux_sessions(id)",
        "CREATE INDEX IF NOT EXISTS idx_agent_inbox_to_session_id ON agent_inbox(to_session_id) "
        "WHERE to_session_id IS NOT NULL",
        "CREATE INDEX IF NOT EXISTS idx_agent_inbox_from_session_id ON agent_inbox(from_session_id) "
        "WHERE from_session_id IS NOT NULL",
    });

    // 13. Terminal sessions' owners.
    run_all_ignoring(conn, {
        "CREATE INDEX IF NOT EXISTS idx_sessions_ended_at ON sessions(ended_at) WHERE ended_at IS NOT NULL",
        "ALTER TABLE sessions ADD COLUMN owner_pid INTEGER",
        "ALTER TABLE sessions ADD COLUMN owner_run_id INTEGER",
        "CREATE INDEX IF NOT EXISTS idx_sessions_owner_open ON sessions(owner_run_id) "
        "WHERE ended_at IS NULL AND owner_run_id IS NOT NULL",
        "CREATE INDEX IF NOT EXISTS idx_sessions_owner_pid_open ON sessions(owner_pid) "
        "WHERE ended_at IS NULL AND owner_pid IS NOT NULL",
    });

    // 14. Rebuild an app_runs of the old layout (a pid column but no id).
    {
        const auto has = [](const std::vector<std::string>& cols, std::string_view name) {
            for (const auto& c : cols)
                if (c == name) return true;
            return false;
        };
        if (has(table_column_names(conn, "app_runs"), "pid") && !has(table_column_names(conn, "app_runs"), "id"))
            run_ignoring(conn, "DROP TABLE app_runs");
        run_ignoring(conn,
                     "CREATE TABLE IF NOT EXISTS app_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, "
                     "started_at REAL NOT NULL, last_seen REAL NOT NULL, lock_path TEXT)");
    }

    // 15. House rules' later columns.
    run_all_ignoring(conn, {
        "ALTER TABLE house_rules ADD COLUMN project_id INTEGER REFERENCES projects(id)",
        "ALTER TABLE house_rules ADD COLUMN project_name TEXT",
        "ALTER TABLE house_rules ADD COLUMN examples TEXT",
        "ALTER TABLE house_rules ADD COLUMN scope TEXT",
        "ALTER TABLE house_rules ADD COLUMN scope_target TEXT",
        "ALTER TABLE house_rules ADD COLUMN updated_at REAL",
        "ALTER TABLE house_rules ADD COLUMN source TEXT NOT NULL DEFAULT 'user'",
    });

    // 16-18. Tables of neighbouring modules; their failures are logged and passed over.
    if (auto r = session_snapshot::create_table(conn); !r)
        log::warn(kTarget, "session_log: session_snapshots table creation failed: {}", r.error().message);
    if (auto r = central_stream::create_tables(conn); !r)
        log::warn(kTarget, "session_log: central_stream schema creation failed: {}", r.error().message);
    if (auto r = machine::seed_machines_from_config(conn); !r)
        log::warn(kTarget, "session_log: cs_machines seed failed: {}", r.error().message);

    // 19. Each project's Manager address, kept for good once given.
    if (auto r = conn.exec(
            "CREATE TABLE IF NOT EXISTS manager_address (project_id INTEGER PRIMARY KEY, "
            "address INTEGER NOT NULL UNIQUE, created_at REAL NOT NULL);"
            "CREATE TRIGGER IF NOT EXISTS manager_address_on_role AFTER UPDATE OF role, project_id ON tmux_sessions "
            "WHEN NEW.role IN ('manager', 'pm') AND NEW.project_id IS NOT NULL BEGIN "
            "INSERT OR IGNORE INTO manager_address(project_id, address, created_at) "
            "VALUES (NEW.project_id, NEW.id, strftime('%s', 'now')); END;"
            "CREATE TRIGGER IF NOT EXISTS manager_address_on_insert AFTER INSERT ON tmux_sessions "
            "WHEN NEW.role IN ('manager', 'pm') AND NEW.project_id IS NOT NULL BEGIN "
            "INSERT OR IGNORE INTO manager_address(project_id, address, created_at) "
            "VALUES (NEW.project_id, NEW.id, strftime('%s', 'now')); END;"
            "INSERT OR IGNORE INTO manager_address(project_id, address, created_at) "
            "SELECT project_id, MIN(id), strftime('%s', 'now') FROM tmux_sessions "
            "WHERE role IN ('manager', 'pm') AND status <> 'closed' AND project_id IS NOT NULL GROUP BY project_id;"
            "INSERT OR IGNORE INTO manager_address(project_id, address, created_at) "
            "SELECT project_id, MAX(id), strftime('%s', 'now') FROM tmux_sessions "
            "WHERE role IN ('manager', 'pm') AND project_id IS NOT NULL GROUP BY project_id;");
        !r)
        log::warn(kTarget, "session_log: manager_address schema failed: {}", r.error().message);

    // 20. Recorded project merges hold for rows that reappeared.
    if (auto merges = project_merge::apply_recorded(conn); !merges) {
        log::warn(kTarget, "session_log: project merge migration failed: {}", merges.error().message);
    } else {
        for (const auto& m : *merges)
            log::warn(kTarget, "session_log: merged project {} into {} again: {}", m.from, m.into,
                      project_merge::debug_string(m.moved));
    }

    // 21.
    machine::warm_homes();
    return {};
}

Result<std::vector<int64_t>> sync_manager_names(sql::Connection& conn) {
    std::vector<int64_t> changed;
    std::vector<int64_t> to_name;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT t.id FROM tmux_sessions t JOIN projects p ON p.id = t.project_id "
            "WHERE t.role IN ('manager', 'pm') AND COALESCE(p.project_name, '') <> '' "
            "AND rtrim(COALESCE(p.project_path, ''), '/') NOT LIKE ?1 "
            "AND (COALESCE(t.display_name, '') <> p.project_name OR COALESCE(t.name_source, '') <> 'project')"));
        BREK_TRY_VOID(stmt.bind(1, kManagerHomePattern));
        while (BREK_TRY(stmt.step())) to_name.push_back(stmt.int64(0));
    }
    for (int64_t id : to_name) {
        BREK_TRY_VOID(conn.execute(
            "UPDATE tmux_sessions SET name_source = 'project', display_name = "
            "(SELECT p.project_name FROM projects p WHERE p.id = tmux_sessions.project_id) WHERE id = ?1",
            id));
        changed.push_back(id);
    }
    std::vector<int64_t> to_unname;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT t.id FROM tmux_sessions t LEFT JOIN projects p ON p.id = t.project_id "
            "WHERE t.name_source = 'project' AND (COALESCE(t.role, 'engineer') NOT IN ('manager', 'pm') "
            "OR rtrim(COALESCE(p.project_path, ''), '/') LIKE ?1)"));
        BREK_TRY_VOID(stmt.bind(1, kManagerHomePattern));
        while (BREK_TRY(stmt.step())) to_unname.push_back(stmt.int64(0));
    }
    for (int64_t id : to_unname) {
        BREK_TRY_VOID(conn.execute("UPDATE tmux_sessions SET display_name = NULL, name_source = NULL WHERE id = ?1", id));
        changed.push_back(id);
    }
    return changed;
}

}  // namespace brek::session_log
