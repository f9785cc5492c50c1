#include "overview_stats/overview_stats.h"

#include "session_log/db.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace brek::overview_stats {
namespace {

int64_t count_or_zero(sql::Connection& conn, std::string_view statement, std::optional<double> since) {
    auto stmt = conn.prepare(statement);
    if (!stmt) return 0;
    if (since && !stmt->bind(1, *since)) return 0;
    auto row = stmt->step();
    if (!row || !*row) return 0;
    return stmt->int64(0);
}

}  // namespace

void to_json(nlohmann::json& j, const OverviewStats& s) {
    j = nlohmann::json{{"sessions_today", s.sessions_today},
                       {"projects_today", s.projects_today},
                       {"turns_today", s.turns_today},
                       {"research_cached", s.research_cached}};
}

OverviewStats compute(sql::Connection& conn, double since) {
    OverviewStats s;
    s.sessions_today = count_or_zero(
        conn, "SELECT COUNT(DISTINCT tmux_session_id) FROM sessions WHERE started_at >= ?1 AND tmux_session_id IS NOT NULL",
        since);
    s.projects_today = count_or_zero(conn,
                                     "SELECT COUNT(DISTINCT s.project_id) FROM sessions s JOIN projects p ON p.id = "
                                     "s.project_id WHERE s.started_at >= ?1 AND p.project_path IS NOT NULL AND "
                                     "p.project_path <> ''",
                                     since);
    s.turns_today = count_or_zero(conn, "SELECT COUNT(*) FROM cs_turns WHERE started_at >= ?1", since);
    s.research_cached = count_or_zero(conn, "SELECT COUNT(*) FROM research_cache", std::nullopt);
    return s;
}

Result<OverviewStats> load() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return fail("system clock is before 1970");
    const double now = std::chrono::duration<double>(since_epoch).count();
    auto conn = BREK_TRY(session_log::shared_ro());
    return compute(conn, now - 86400.0);
}

}  // namespace brek::overview_stats
