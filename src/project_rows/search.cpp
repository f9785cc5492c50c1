#include "project_rows/search.h"

#include "base/text.h"
#include "project_merge/project_merge.h"

#include <algorithm>

namespace brek::project_rows {

std::string label(const std::optional<std::string>& name, std::string_view path) {
    if (name) {
        auto trimmed = text::trim(*name);
        if (!trimmed.empty()) return trimmed;
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    auto last = text::trim(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return last.empty() ? "(no name)" : last;
}

Result<std::vector<ProjectRow>> search(sql::Connection& conn, const std::optional<std::string>& query,
                                       const std::optional<std::string>& machine) {
    // Merged folders stay findable under their old path with the target's
    // name, until a project occupies that folder again.
    const bool merges = project_merge::table_exists(conn, "project_merges");
    std::string sql =
        "SELECT machine_id, project_name, project_path, COALESCE(updated_at, 0) FROM projects "
        "WHERE project_path IS NOT NULL AND (?1 IS NULL OR machine_id = ?1)";
    if (merges)
        sql += " UNION ALL SELECT m.machine_id, t.project_name, m.path, COALESCE(t.updated_at, 0) "
               "FROM project_merges m JOIN projects t ON t.id = m.into_project_id "
               "WHERE m.path IS NOT NULL AND (?1 IS NULL OR m.machine_id = ?1) AND NOT EXISTS "
               "(SELECT 1 FROM projects p WHERE p.machine_id = m.machine_id AND p.project_path = m.path)";
    sql += " ORDER BY 1, 2 COLLATE NOCASE";
    auto stmt = BREK_TRY(conn.prepare(sql));
    BREK_TRY_VOID(stmt.bind(1, machine));
    const std::string needle = query ? text::ascii_lower(*query) : std::string();
    std::vector<ProjectRow> rows;
    while (BREK_TRY(stmt.step())) {
        ProjectRow r{stmt.text(0), stmt.text_opt(1), stmt.text(2), stmt.real(3), {}};
        r.label = label(r.name, r.path);
        if (!needle.empty() && text::ascii_lower(r.label).find(needle) == std::string::npos) continue;
        rows.push_back(std::move(r));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ProjectRow& a, const ProjectRow& b) {
        if (a.machine_id != b.machine_id) return a.machine_id < b.machine_id;
        return text::ascii_lower(a.label) < text::ascii_lower(b.label);
    });
    return rows;
}

}  // namespace brek::project_rows
