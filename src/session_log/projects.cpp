#include "session_log/projects.h"

#include "base/text.h"
#include "base/log.h"
#include "machine/machine.h"
#include "project_merge/project_merge.h"
#include "session_log/db.h"

#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace brek::session_log {
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";

bool unresolved(const std::string& normalised) { return !normalised.empty() && normalised.front() == '~'; }

std::optional<std::string> last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return last;
}

}  // namespace

std::string normalize_project_path(std::string_view machine, std::string_view path) {
    const std::string id = machine::machine_id_new(machine);
    std::string expanded = machine::expand_home(id, path);
    size_t end = expanded.size();
    while (end > 0 && expanded[end - 1] == '/') --end;
    if (end == 0) return expanded;
    expanded.resize(end);
    return expanded;
}

Result<std::optional<int64_t>> ensure_project(sql::Connection& conn, const std::string& machine_id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& path) {
    using Id = std::optional<int64_t>;
    if (!name && !path) return Id{};
    // A plain string beside the flag: GCC 12 misreads an optional string here as uninitialised.
    const std::string normalised = path ? normalize_project_path(machine_id, *path) : std::string();
    if (path) {
        if (unresolved(normalised)) {
            log::debug(kTarget, "ensure_project: skipping unresolved path Some({}) on '{}' (home unknown)",
                       text::debug_quoted(normalised), machine_id);
            return Id{};
        }
        if (auto merged = project_merge::merged_into(conn, machine_id, normalised)) return Id(*merged);
        auto found = BREK_TRY(conn.query_int("SELECT id FROM projects WHERE machine_id = ?1 AND project_path = ?2 LIMIT 1",
                                             machine_id, normalised));
        if (found) {
            if (name) (void)conn.execute("UPDATE projects SET project_name = COALESCE(?1, project_name) WHERE id = ?2", *name, *found);
            return found;
        }
    } else {
        auto found = BREK_TRY(conn.query_int(
            // '+' keeps the planner off the (machine, path) index: it takes
            // the unique index for one row, but every unnamed-path project
            // shares the NULL, and the look-up became a scan of them all.
            "SELECT id FROM projects WHERE machine_id = ?1 AND project_name = ?2 AND +project_path IS NULL LIMIT 1",
            machine_id, *name));
        if (found) return found;
    }
    const double now = unix_timestamp();
    BREK_TRY(conn.execute(
        "INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
        machine_id, name, path ? std::optional<std::string>(normalised) : std::nullopt, now));
    return Id(conn.last_insert_rowid());
}

Result<std::optional<int64_t>> register_project(const std::string& machine_id, const std::optional<std::string>& name,
                                                const std::optional<std::string>& path) {
    auto rw = BREK_TRY(shared_rw());
    return ensure_project(rw.conn(), machine_id, name, path);
}

std::optional<fs::path> detect_project_path(const fs::path& start) {
    fs::path dir = start;
    for (;;) {
        std::error_code ec;
        (void)fs::symlink_status(dir / ".git", ec);
        if (!ec) return dir;
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

std::optional<std::string> detect_project(const fs::path& path) {
    auto dir = detect_project_path(path);
    if (!dir) return std::nullopt;
    auto name = dir->filename().string();
    if (name.empty() || utf8_lossy(name) != name) return std::nullopt;
    return name;
}

std::pair<std::optional<std::string>, std::optional<std::string>> project_from_cwd(
    const std::string& machine_id, const std::optional<std::string>& cwd) {
    if (!cwd || text::trim(*cwd).empty()) return {std::nullopt, std::nullopt};
    std::string base = *cwd;
    if (auto cut = base.find("/.brek/"); cut != std::string::npos) base.resize(cut);
    std::string folder = base;
    if (auto repo = detect_project_path(base)) folder = repo->string();
    std::string normalised = normalize_project_path(machine_id, folder);
    return {last_component(normalised), normalised};
}

std::optional<int64_t> canonical_project_id(const std::string& machine_id, const std::string& name) {
    auto ro = shared_ro();
    if (!ro) return std::nullopt;
    auto id = ro->query_int(
        "SELECT id FROM projects WHERE machine_id = ?1 AND project_name = ?2 "
        "ORDER BY (project_path IS NOT NULL AND project_path <> '') DESC, id ASC LIMIT 1",
        machine_id, name);
    return id ? *id : std::nullopt;
}

std::optional<int64_t> project_id_for_name(const std::string& name) {
    const std::string trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    auto ro = shared_ro();
    if (!ro) return std::nullopt;
    auto id = ro->query_int(
        "SELECT id FROM projects WHERE lower(project_name) = lower(?1) ORDER BY (project_path IS NOT NULL) DESC, id DESC "
        "LIMIT 1",
        trimmed);
    return id ? *id : std::nullopt;
}

Result<std::vector<int64_t>> project_ids_for_name(const std::string& name) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare("SELECT id FROM projects WHERE lower(project_name) = lower(?1) ORDER BY id DESC"));
    BREK_TRY_VOID(stmt.bind(1, name));
    std::vector<int64_t> ids;
    while (BREK_TRY(stmt.step())) ids.push_back(stmt.int64(0));
    return ids;
}

Result<std::optional<int64_t>> project_id_for_path(const std::string& machine_id, const std::string& path) {
    auto ro = BREK_TRY(shared_ro());
    const std::string normalised = normalize_project_path(machine_id, path);
    auto id = BREK_TRY(ro.query_int("SELECT id FROM projects WHERE machine_id = ?1 AND project_path = ?2 LIMIT 1",
                                    machine_id, normalised));
    if (id) return id;
    return project_merge::merged_into(ro, machine_id, normalised);
}

Result<std::vector<project_rows::ProjectRow>> search_projects(const std::optional<std::string>& query,
                                                              const std::optional<std::string>& machine_id) {
    auto conn = BREK_TRY(open_db());
    return project_rows::search(conn, query, machine_id);
}

Result<std::vector<RecentLocalProject>> recent_local_projects(double since) {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT p.project_name, p.project_path, MAX(s.started_at) AS last FROM projects p "
        "JOIN sessions s ON s.project_id = p.id WHERE p.machine_id = 'local' AND p.project_path IS NOT NULL "
        "AND p.project_name IS NOT NULL AND s.started_at > ?1 GROUP BY p.id ORDER BY last DESC"));
    BREK_TRY_VOID(stmt.bind(1, since));
    std::vector<RecentLocalProject> out;
    while (BREK_TRY(stmt.step())) out.push_back({stmt.text(0), stmt.text(1), stmt.real(2)});
    return out;
}

Result<void> sync_projects_for_machine(const std::string& machine_id,
                                       const std::vector<std::pair<std::string, std::string>>& projects) {
    auto rw = BREK_TRY(shared_rw());
    auto& conn = rw.conn();
    const double now = unix_timestamp();
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, path] : projects) {
        std::string normalised = normalize_project_path(machine_id, path);
        if (unresolved(normalised)) continue;
        kept.emplace_back(name, std::move(normalised));
    }
    auto tx = BREK_TRY(sql::Transaction::deferred(conn));
    if (kept.empty()) return tx.commit();
    for (const auto& [name, path] : kept) {
        BREK_TRY(conn.execute(
            "INSERT INTO projects (machine_id, project_name, project_path, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT(machine_id, project_path) DO UPDATE SET project_name = ?2, "
            "updated_at = ?4",
            machine_id, name, path, now));
    }
    // Only numbered placeholders go into the text; the paths themselves are bound.
    std::string placeholders;
    for (size_t i = 0; i < kept.size(); ++i) placeholders += (i ? ", ?" : "?") + std::to_string(i + 2);
    auto del = BREK_TRY(conn.prepare(
        "DELETE FROM projects WHERE machine_id = ?1 AND project_path IS NOT NULL AND project_path NOT IN (" +
        placeholders +
        ") AND id NOT IN (SELECT DISTINCT project_id FROM sessions WHERE project_id IS NOT NULL) "
        "AND id NOT IN (SELECT DISTINCT project_id FROM tmux_sessions WHERE project_id IS NOT NULL)"));
    BREK_TRY_VOID(del.bind(1, machine_id));
    for (size_t i = 0; i < kept.size(); ++i) BREK_TRY_VOID(del.bind(static_cast<int>(i + 2), kept[i].second));
    BREK_TRY_VOID(del.run());
    return tx.commit();
}

Result<CanonicalizeResult> canonicalize_projects() {
    auto conn = BREK_TRY(open_db());
    BREK_TRY_VOID(conn.set_busy_timeout(30000));
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    std::map<std::pair<std::string, std::string>, std::vector<int64_t>> groups;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id, machine_id, project_path FROM projects WHERE project_path IS NOT NULL AND project_path <> '' "
            "ORDER BY id ASC"));
        while (BREK_TRY(stmt.step())) {
            const std::string machine = stmt.text(1);
            groups[{machine, normalize_project_path(machine, stmt.text(2))}].push_back(stmt.int64(0));
        }
    }
    // Pane snapshots belong to a neighbouring module that may not have made its table yet.
    const bool has_snapshots = conn.table_exists("session_snapshots");
    CanonicalizeResult result;
    for (const auto& [key, ids] : groups) {
        const int64_t kept = ids.front();  // ids arrive ascending
        for (size_t i = 1; i < ids.size(); ++i) {
            BREK_TRY(conn.execute("UPDATE tmux_sessions SET project_id = ?1 WHERE project_id = ?2", kept, ids[i]));
            BREK_TRY(conn.execute("UPDATE sessions SET project_id = ?1 WHERE project_id = ?2", kept, ids[i]));
            if (has_snapshots)
                BREK_TRY(conn.execute("UPDATE session_snapshots SET project_id = ?1 WHERE project_id = ?2", kept, ids[i]));
            BREK_TRY(conn.execute("DELETE FROM projects WHERE id = ?1", ids[i]));
            ++result.merged;
        }
        BREK_TRY(conn.execute("UPDATE projects SET project_path = ?1 WHERE id = ?2", key.second, kept));
    }
    result.dropped = BREK_TRY(conn.execute(
        std::string("DELETE FROM projects WHERE (project_path IS NULL OR project_path = '') "
                    "AND id NOT IN (SELECT project_id FROM tmux_sessions WHERE project_id IS NOT NULL) "
                    "AND id NOT IN (SELECT project_id FROM sessions WHERE project_id IS NOT NULL)") +
        (has_snapshots ? " AND id NOT IN (SELECT project_id FROM session_snapshots WHERE project_id IS NOT NULL)" : "")));
    BREK_TRY_VOID(tx.commit());
    log::info(kTarget, "canonicalize_projects: merged {} duplicate(s), dropped {} placeholder(s)", result.merged,
              result.dropped);
    return result;
}

Result<project_merge::Moved> merge_projects(int64_t from, int64_t into, bool dry_run) {
    auto rw = BREK_TRY(shared_rw());
    return project_merge::merge_projects_opt(rw.conn(), from, into, dry_run);
}

}  // namespace brek::session_log
