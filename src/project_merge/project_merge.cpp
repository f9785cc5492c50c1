#include "project_merge/project_merge.h"

#include "base/text.h"

#include <fmt/format.h>

#include <array>

namespace brek::project_merge {
namespace {

// Registry tables moved by their project_id column, in this order.
constexpr std::array<std::string_view, 9> kRegistryTables = {
    "sessions",     "tmux_sessions", "project_memory", "house_rules",      "session_snapshots",
    "manager_docs", "manager_inbox", "manager_tasks",  "project_managers",
};

// Central-stream tables moved by their project_id column, in this order.
constexpr std::array<std::string_view, 5> kCentralTables = {
    "cs_goals", "cs_journal", "cs_project_memory", "cs_agent_sessions", "cs_house_rules",
};

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
    "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL, PRIMARY KEY (machine_id, path))";

}  // namespace

uint64_t Moved::get(std::string_view label) const {
    for (const auto& [name, count] : rows)
        if (name == label) return count;
    return 0;
}

std::string debug_string(const Moved& moved) {
    std::string out = "[";
    for (size_t i = 0; i < moved.rows.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", text::debug_quoted(moved.rows[i].first), moved.rows[i].second);
    }
    return out + "]";
}

Result<void> create_table(sql::Connection& conn) {
    return conn.exec(kCreate);
}

bool table_exists(sql::Connection& conn, std::string_view name) {
    return conn.table_exists(name);
}

Result<std::optional<int64_t>> cs_id_for(sql::Connection& conn, int64_t project_id) {
    if (!table_exists(conn, "cs_projects")) return std::optional<int64_t>{};
    auto by_legacy = BREK_TRY(
        conn.query_int("SELECT id FROM cs_projects WHERE legacy_project_id = ?1 ORDER BY id LIMIT 1", project_id));
    if (by_legacy) return by_legacy;
    return conn.query_int(
        "SELECT c.id FROM cs_projects c JOIN projects p ON c.machine_id = p.machine_id AND c.path = p.project_path "
        "WHERE p.id = ?1 ORDER BY c.id LIMIT 1",
        project_id);
}

Result<Moved> merge_projects_opt(sql::Connection& conn, int64_t from, int64_t into, bool dry_run) {
    if (from == into) return fail(fmt::format("cannot merge project {} into itself", from));

    std::string machine_id;
    std::optional<std::string> path;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT machine_id, project_path FROM projects WHERE id = ?1"));
        BREK_TRY_VOID(stmt.bind(1, from));
        if (!BREK_TRY(stmt.step())) return fail(fmt::format("no project {}", from));
        machine_id = stmt.text(0);
        path = stmt.text_opt(1);
    }
    if (!BREK_TRY(conn.query_int("SELECT 1 FROM projects WHERE id = ?1", into)))
        return fail(fmt::format("no project {}", into));

    const auto from_cs = BREK_TRY(cs_id_for(conn, from));
    const auto into_cs = BREK_TRY(cs_id_for(conn, into));
    if (from_cs && !into_cs)
        return fail(fmt::format("project {} has no cs project to receive {}'s goals and journal", into, from));

    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    Moved moved;

    // Table names below come from the fixed lists above, never from input.
    for (auto table : kRegistryTables) {
        if (!table_exists(conn, table)) continue;
        const auto n = BREK_TRY(
            conn.execute(fmt::format("UPDATE {} SET project_id = ?1 WHERE project_id = ?2", table), into, from));
        moved.record(std::string(table), static_cast<uint64_t>(n));
    }
    if (table_exists(conn, "manager_address")) {
        const auto n = BREK_TRY(conn.execute("DELETE FROM manager_address WHERE project_id = ?1", from));
        moved.record("manager_address (dropped)", static_cast<uint64_t>(n));
    }

    if (from_cs && into_cs) {
        for (auto table : kCentralTables) {
            if (!table_exists(conn, table)) continue;
            const auto n = BREK_TRY(conn.execute(
                fmt::format("UPDATE {} SET project_id = ?1 WHERE project_id = ?2", table), *into_cs, *from_cs));
            moved.record(std::string(table), static_cast<uint64_t>(n));
        }
        if (table_exists(conn, "cs_project_assignments")) {
            // A role the target already fills keeps the target's session.
            const auto n = BREK_TRY(
                conn.execute("UPDATE OR IGNORE cs_project_assignments SET project_id = ?1 WHERE project_id = ?2",
                             *into_cs, *from_cs));
            BREK_TRY(conn.execute("DELETE FROM cs_project_assignments WHERE project_id = ?1", *from_cs));
            moved.record("cs_project_assignments", static_cast<uint64_t>(n));
        }
        BREK_TRY(conn.execute("DELETE FROM cs_projects WHERE id = ?1", *from_cs));
    }

    BREK_TRY_VOID(create_table(conn));
    if (path && !path->empty()) {
        BREK_TRY(
            conn.execute("INSERT INTO project_merges (machine_id, path, into_project_id, merged_at) "
                         "VALUES (?1, ?2, ?3, (julianday('now') - 2440587.5) * 86400.0) "
                         "ON CONFLICT(machine_id, path) DO UPDATE SET into_project_id = excluded.into_project_id",
                         machine_id, *path, into));
    }
    BREK_TRY(conn.execute("DELETE FROM projects WHERE id = ?1", from));

    if (!dry_run) BREK_TRY_VOID(tx.commit());
    // A dry run leaves through the transaction's rollback.
    return moved;
}

Result<Moved> merge_projects(sql::Connection& conn, int64_t from, int64_t into) {
    return merge_projects_opt(conn, from, into, false);
}

Result<std::vector<Replayed>> apply_recorded(sql::Connection& conn) {
    BREK_TRY_VOID(create_table(conn));
    std::vector<std::pair<int64_t, int64_t>> due;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT p.id, m.into_project_id FROM project_merges m "
            "JOIN projects p ON p.machine_id = m.machine_id AND p.project_path = m.path "
            "WHERE p.id <> m.into_project_id AND EXISTS (SELECT 1 FROM projects t WHERE t.id = m.into_project_id) "
            "ORDER BY m.rowid, p.id"));
        while (BREK_TRY(stmt.step())) due.emplace_back(stmt.int64(0), stmt.int64(1));
    }
    std::vector<Replayed> done;
    for (const auto& [from, into] : due) {
        auto moved = BREK_TRY(merge_projects_opt(conn, from, into, false));
        done.push_back(Replayed{from, into, std::move(moved)});
    }
    return done;
}

std::optional<int64_t> merged_into(sql::Connection& conn, std::string_view machine_id, std::string_view path) {
    if (!table_exists(conn, "project_merges")) return std::nullopt;
    auto id = conn.query_int(
        "SELECT m.into_project_id FROM project_merges m JOIN projects p ON p.id = m.into_project_id "
        "WHERE m.machine_id = ?1 AND m.path = ?2",
        machine_id, path);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<int64_t> merged_cs_project(sql::Connection& conn, std::string_view path) {
    if (!table_exists(conn, "project_merges")) return std::nullopt;
    auto target = conn.query_int(
        "SELECT m.into_project_id FROM project_merges m JOIN projects p ON p.id = m.into_project_id "
        "WHERE m.path = ?1 ORDER BY m.merged_at DESC LIMIT 1",
        path);
    if (!target || !*target) return std::nullopt;
    auto cs = cs_id_for(conn, **target);
    if (!cs) return std::nullopt;
    return *cs;
}

}  // namespace brek::project_merge
