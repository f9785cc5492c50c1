#include "project_repos/project_repos.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "node_client/mesh_machine.h"
#include "process.h"
#include "session_db/session_db.h"
#include "session_log/db.h"
#include "tmux/ssh.h"

#include <algorithm>
#include <chrono>

namespace brek::project_repos {
namespace {

constexpr const char* kTarget = "brek_core::project_repos";
constexpr double kDaySeconds = 86'400;
constexpr double kVerifiedFor = 7 * kDaySeconds;
// git answers rev-list at once; a hung one must not hold the refresh forever.
constexpr auto kLocalLimit = std::chrono::seconds(60);
constexpr double kRemoteLimit = 10;

constexpr const char* kBatch =
    "CREATE TABLE IF NOT EXISTS cs_project_repos (project_id INTEGER PRIMARY KEY, repo_root TEXT NOT NULL, "
    "verified_by TEXT, verified_at REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_cs_project_repos_root ON cs_project_repos(repo_root);";

// The last line of git's output, trimmed, when it is a root commit.
std::optional<std::string> root_from_output(std::string_view out) {
    if (out.ends_with('\n')) out.remove_suffix(1);
    if (out.ends_with('\r')) out.remove_suffix(1);
    const size_t nl = out.rfind('\n');
    std::string last = text::trim(nl == std::string_view::npos ? out : out.substr(nl + 1));
    if (!valid_root(last)) return std::nullopt;
    return last;
}

double now_seconds() {
    const double s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? s : 0;
}

}  // namespace

Result<void> create_table(sql::Connection& c) {
    return c.exec(kBatch);
}

bool valid_root(std::string_view text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::optional<std::string> local_root(const std::string& path) {
    process::Command command("git");
    command.add_args({"-C", path, "rev-list", "--max-parents=0", "HEAD"});
    auto out = process::run(command, "", process::Deadline::after(kLocalLimit), 1 << 20);
    if (!out || !out->success()) return std::nullopt;
    return root_from_output(out->stdout_bytes);
}

std::optional<std::string> root_for(const std::string& machine_id, const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::string machine = text::trim(machine_id);
    if (machine.empty() || machine == "local" || machine == "host") return local_root(path);
    const auto remote = mesh::resolve_machine_for_mesh(machine);
    if (!remote) return std::nullopt;
    auto out = tmux::ssh_command_with(*remote, "git -C " + text::shell_quote(path) + " rev-list --max-parents=0 HEAD",
                                      kRemoteLimit, true);
    if (!out || out->empty()) return std::nullopt;
    return root_from_output(*out);
}

Result<bool> record_root_into(sql::Connection& c, int64_t project_id, const std::string& root,
                              const std::optional<std::string>& verified_by, double verified_at) {
    const std::string trimmed = text::trim(root);
    if (!valid_root(trimmed)) return false;
    BREK_TRY_VOID(create_table(c));
    BREK_TRY(c.execute("INSERT INTO cs_project_repos (project_id, repo_root, verified_by, verified_at) "
                       "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(project_id) DO UPDATE SET repo_root = excluded.repo_root, "
                       "verified_by = excluded.verified_by, verified_at = excluded.verified_at",
                       project_id, trimmed, verified_by, verified_at));
    return true;
}

Result<std::vector<DueProject>> due_for_root_into(sql::Connection& c, double days, double now) {
    BREK_TRY_VOID(create_table(c));
    // Activity tables that another part of the system has not created yet
    // simply show no activity.
    std::vector<std::string> active;
    if (c.table_exists("cs_goals"))
        active.push_back("EXISTS (SELECT 1 FROM cs_goals g WHERE g.project_id = p.id AND g.updated_at > ?1)");
    if (c.table_exists("cs_journal"))
        active.push_back("EXISTS (SELECT 1 FROM cs_journal j WHERE j.project_id = p.id AND j.created_at > ?1)");
    if (c.table_exists("cs_project_memory"))
        active.push_back(
            "EXISTS (SELECT 1 FROM cs_project_memory m WHERE m.project_id = p.id AND m.updated_at > ?1)");
    std::vector<DueProject> out;
    if (active.empty()) return out;
    std::string activity;
    for (const auto& a : active) activity += (activity.empty() ? "" : " OR ") + a;
    auto stmt = BREK_TRY(c.prepare(
        "SELECT p.id, p.machine_id, p.path FROM cs_projects p WHERE substr(p.path, 1, 1) = '/' AND (" + activity +
        ") AND NOT EXISTS (SELECT 1 FROM cs_project_repos r WHERE r.project_id = p.id AND r.verified_at > ?2) "
        "ORDER BY p.id"));
    BREK_TRY_VOID(stmt.bind_all(now - days * kDaySeconds, now - kVerifiedFor));
    while (BREK_TRY(stmt.step())) out.push_back(DueProject{stmt.int64(0), stmt.text(1), stmt.text(2)});
    return out;
}

std::vector<int64_t> siblings_into(sql::Connection& c, int64_t project_id) {
    std::vector<int64_t> out{project_id};
    auto stmt = c.prepare(
        "SELECT r.project_id FROM cs_project_repos r JOIN cs_project_repos me ON me.repo_root = r.repo_root "
        "WHERE me.project_id = ?1 AND r.project_id != ?1 ORDER BY r.project_id");
    if (!stmt || !stmt->bind_all(project_id)) return out;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        out.push_back(stmt->int64(0));
    }
    return out;
}

std::vector<int64_t> siblings(int64_t project_id) {
    auto c = session_db::shared_ro();
    if (!c) return {project_id};
    return siblings_into(*c, project_id);
}

std::string in_list(const std::vector<int64_t>& ids) {
    std::string out = "(";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + ")";
}

uint64_t refresh_roots() {
    const double now = now_seconds();
    std::vector<DueProject> due;
    {
        // The due query runs the table batch, which a read-only connection
        // cannot do on a database that lacks the table.
        if (auto rw = session_log::shared_rw()) (void)create_table(rw->conn());
        auto ro = session_db::shared_ro();
        if (!ro) return 0;
        auto listed = due_for_root_into(*ro, 14, now);
        if (!listed) return 0;
        due = std::move(*listed);
    }
    uint64_t recorded = 0;
    for (const auto& p : due) {
        const auto root = root_for(p.machine_id, p.path);
        if (!root) continue;
        auto rw = session_log::shared_rw();
        if (!rw) continue;
        if (auto r = record_root_into(rw->conn(), p.project_id, *root, p.machine_id, now); r && *r) ++recorded;
    }
    log::info(kTarget, "project_repos: recorded {} root commit(s)", recorded);
    return recorded;
}

void refresh_roots_soon() {
    (void)thread::spawn_detached("project-roots", [] { (void)refresh_roots(); });
}

}  // namespace brek::project_repos
