#include "project_rows/search.h"

#include <algorithm>
#include <cctype>

namespace brek::project_rows {
namespace {

std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string last_component(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<std::vector<ProjectRow>> search(sql::Connection& conn, const std::optional<std::string>& query,
                                       const std::optional<std::string>& machine) {
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT machine_id, project_name, project_path, updated_at FROM projects "
        "WHERE project_path IS NOT NULL AND project_path <> '' AND (?1 IS NULL OR machine_id = ?1)"));
    BREK_TRY_VOID(stmt.bind(1, machine));
    const std::string needle = query ? lower_ascii(*query) : std::string();
    std::vector<ProjectRow> rows;
    while (BREK_TRY(stmt.step())) {
        ProjectRow r{stmt.text(0), stmt.text_opt(1), stmt.text(2), stmt.real(3), {}};
        r.label = r.name && !r.name->empty() ? *r.name : last_component(r.path);
        if (!needle.empty() && lower_ascii(r.label).find(needle) == std::string::npos) continue;
        rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const ProjectRow& a, const ProjectRow& b) {
        const auto la = lower_ascii(a.label), lb = lower_ascii(b.label);
        if (la != lb) return la < lb;
        if (a.machine_id != b.machine_id) return a.machine_id < b.machine_id;
        return a.path < b.path;
    });
    return rows;
}

}  // namespace brek::project_rows
