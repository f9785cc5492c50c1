#include "central_stream/schema.h"

#include "memory_layers/memory_layers.h"

#include <array>
#include <atomic>
#include <string_view>

namespace brek::central_stream {
namespace {

// Run before the creations so that the unique indexes below find their columns
// on files made before these columns existed. On new files the tables do not
// exist yet and on current ones the columns do: both failures are expected.
constexpr std::array<std::string_view, 4> kEarlyColumns = {
    "ALTER TABLE cs_agent_sessions ADD COLUMN legacy_session_id INTEGER",
    "ALTER TABLE cs_events ADD COLUMN dedup_key TEXT",
    "ALTER TABLE cs_projects ADD COLUMN legacy_project_id INTEGER",
    "ALTER TABLE cs_house_rules ADD COLUMN examples TEXT",
};

constexpr std::array<std::string_view, 30> kCreations = {
    "CREATE TABLE IF NOT EXISTS cs_machines (id TEXT PRIMARY KEY, label TEXT NOT NULL, kind TEXT NOT NULL, "
    "host TEXT, ssh_user TEXT, port INTEGER, identity_file TEXT, home_path TEXT, transports TEXT, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "updated_at REAL NOT NULL DEFAULT (strftime('%s','now')))",

    "CREATE TABLE IF NOT EXISTS cs_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, legacy_project_id INTEGER, "
    "machine_id TEXT NOT NULL REFERENCES cs_machines(id), path TEXT NOT NULL, name TEXT, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "updated_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_projects_machine_path ON cs_projects(machine_id, path)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_projects_legacy ON cs_projects(legacy_project_id)",

    "CREATE TABLE IF NOT EXISTS cs_agent_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, legacy_session_id INTEGER, "
    "machine_id TEXT NOT NULL REFERENCES cs_machines(id), project_id INTEGER REFERENCES cs_projects(id), "
    "tmux_name TEXT NOT NULL, tmux_native_id TEXT, pane_id TEXT, window_id TEXT, display_name TEXT, "
    "role TEXT NOT NULL DEFAULT 'engineer', agent_kind TEXT, agent_uuid TEXT, status TEXT NOT NULL DEFAULT 'active', "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')), last_seen_at REAL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_sessions_legacy ON cs_agent_sessions(legacy_session_id)",
    "CREATE INDEX IF NOT EXISTS idx_cs_sessions_machine ON cs_agent_sessions(machine_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_cs_sessions_project ON cs_agent_sessions(project_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_sessions_pane ON cs_agent_sessions(machine_id, pane_id) "
    "WHERE pane_id IS NOT NULL",

    "CREATE TABLE IF NOT EXISTS cs_turns (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL REFERENCES cs_agent_sessions(id), seq INTEGER NOT NULL, role TEXT NOT NULL, "
    "source TEXT, content TEXT NOT NULL, char_count INTEGER, started_at REAL NOT NULL, ended_at REAL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_turns_seq ON cs_turns(session_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_cs_turns_started ON cs_turns(started_at)",

    "CREATE TABLE IF NOT EXISTS cs_turn_embeddings (turn_id INTEGER PRIMARY KEY REFERENCES cs_turns(id) "
    "ON DELETE CASCADE, model TEXT NOT NULL, dim INTEGER NOT NULL, embedding BLOB NOT NULL)",

    "CREATE TABLE IF NOT EXISTS cs_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL REFERENCES cs_agent_sessions(id), kind TEXT NOT NULL, source TEXT, "
    "peer_session_id INTEGER REFERENCES cs_agent_sessions(id), payload TEXT, ts REAL NOT NULL, dedup_key TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_cs_events_session_ts ON cs_events(session_id, ts)",
    "CREATE INDEX IF NOT EXISTS idx_cs_events_kind ON cs_events(kind)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_events_dedup ON cs_events(dedup_key)",

    "CREATE TABLE IF NOT EXISTS cs_stream_raw (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id INTEGER NOT NULL REFERENCES cs_agent_sessions(id), seq INTEGER NOT NULL, bytes BLOB NOT NULL, "
    "byte_count INTEGER NOT NULL, ts REAL NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_cs_stream_raw_session ON cs_stream_raw(session_id, seq)",

    "CREATE TABLE IF NOT EXISTS cs_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_session_id INTEGER REFERENCES cs_agent_sessions(id), "
    "to_session_id INTEGER NOT NULL REFERENCES cs_agent_sessions(id), kind TEXT NOT NULL DEFAULT 'message', "
    "topic TEXT, body TEXT NOT NULL, reply_to INTEGER REFERENCES cs_inbox(id), "
    "status TEXT NOT NULL DEFAULT 'unread', created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "delivered_at REAL, read_at REAL)",
    "CREATE INDEX IF NOT EXISTS idx_cs_inbox_to_status ON cs_inbox(to_session_id, status)",

    "CREATE TABLE IF NOT EXISTS cs_project_assignments (project_id INTEGER NOT NULL REFERENCES cs_projects(id), "
    "session_id INTEGER NOT NULL REFERENCES cs_agent_sessions(id), role TEXT NOT NULL, "
    "PRIMARY KEY (project_id, role))",

    "CREATE TABLE IF NOT EXISTS cs_session_nudges (session_id INTEGER NOT NULL REFERENCES cs_agent_sessions(id), "
    "nudge_id TEXT NOT NULL, fired_at REAL NOT NULL, PRIMARY KEY (session_id, nudge_id))",

    "CREATE TABLE IF NOT EXISTS cs_house_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, legacy_rule_id INTEGER, "
    "triggers TEXT NOT NULL DEFAULT '', rule_text TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
    "project_id INTEGER REFERENCES cs_projects(id), project_name TEXT, "
    "created_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_house_rules_legacy ON cs_house_rules(legacy_rule_id)",

    "CREATE TABLE IF NOT EXISTS cs_project_memory (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_id INTEGER NOT NULL REFERENCES cs_projects(id), category TEXT NOT NULL, title TEXT NOT NULL, "
    "body TEXT NOT NULL, embedding BLOB, created_at REAL NOT NULL DEFAULT (strftime('%s','now')), "
    "updated_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cs_project_memory_key ON cs_project_memory(project_id, category, title)",
    "CREATE INDEX IF NOT EXISTS idx_cs_project_memory_project ON cs_project_memory(project_id, category)",

    "CREATE TABLE IF NOT EXISTS cs_journal (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_id INTEGER NOT NULL REFERENCES cs_projects(id), author TEXT, headline TEXT NOT NULL, body TEXT, "
    "tag TEXT, links TEXT, created_at REAL NOT NULL DEFAULT (strftime('%s','now')))",
    "CREATE INDEX IF NOT EXISTS idx_cs_journal_project ON cs_journal(project_id, created_at)",
};

constexpr std::array<std::string_view, 5> kHouseRuleColumns = {
    "ALTER TABLE cs_house_rules ADD COLUMN examples TEXT",
    "ALTER TABLE cs_house_rules ADD COLUMN scope TEXT",
    "ALTER TABLE cs_house_rules ADD COLUMN scope_target TEXT",
    "ALTER TABLE cs_house_rules ADD COLUMN updated_at REAL",
    "ALTER TABLE cs_house_rules ADD COLUMN source TEXT NOT NULL DEFAULT 'user'",
};

constexpr std::array<std::string_view, 5> kJournalColumns = {
    "ALTER TABLE cs_journal ADD COLUMN fields TEXT",        "ALTER TABLE cs_journal ADD COLUMN goal_ids TEXT",
    "ALTER TABLE cs_journal ADD COLUMN session_id INTEGER", "ALTER TABLE cs_journal ADD COLUMN supersedes INTEGER",
    "ALTER TABLE cs_journal ADD COLUMN commits TEXT",
};

constexpr std::string_view kManagerWatch =
    "CREATE TABLE IF NOT EXISTS cs_manager_watch (session_id INTEGER PRIMARY KEY, "
    "manager_session_id INTEGER NOT NULL, assigned_by_session_id INTEGER, created_at REAL NOT NULL, "
    "last_event TEXT, last_event_at REAL);";

std::atomic<Result<void> (*)(sql::Connection&)> s_goal_tables{nullptr};
std::atomic<void (*)(sql::Connection&)> s_topic_tags{nullptr};

}  // namespace

void set_schema_hooks(SchemaHooks hooks) {
    s_goal_tables.store(hooks.create_goal_tables);
    s_topic_tags.store(hooks.migrate_topic_tags);
}

Result<void> create_tables(sql::Connection& conn) {
    for (auto statement : kEarlyColumns) (void)conn.exec(statement);
    for (auto statement : kCreations) BREK_TRY_VOID(conn.exec(statement));
    for (auto statement : kHouseRuleColumns) (void)conn.exec(statement);
    for (auto statement : kJournalColumns) (void)conn.exec(statement);
    (void)conn.exec("CREATE INDEX IF NOT EXISTS cs_journal_supersedes ON cs_journal(supersedes)");

    if (memory_layers::enabled()) (void)memory_layers::migrate(conn, "cs_project_memory");
    if (auto goals = s_goal_tables.load()) BREK_TRY_VOID(goals(conn));
    BREK_TRY_VOID(conn.exec(kManagerWatch));
    if (auto topics = s_topic_tags.load()) topics(conn);

    return conn.exec("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'This Mac', 'local')");
}

}  // namespace brek::central_stream
