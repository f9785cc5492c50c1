#include "rune_store/rune_store.h"

#include "base/text.h"

#include <algorithm>
#include <unordered_map>

namespace brek::rune {
namespace {

void strip_all(std::string_view& s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

// The name a symbol is filed under: its last non-empty segment, or the whole
// name when it is made only of separators.
std::string short_name(std::string_view name) {
    const auto last = last_segment(name);
    return std::string(last.empty() ? name : last);
}

struct EdgeRow {
    int64_t id = 0;
    std::string source_file, source_name, raw_target, relation, resolution;
    std::optional<std::string> target_file, target_name;
    std::optional<int64_t> target_line;
};

struct Place {
    std::string file;
    int64_t line = 0;
    std::string name;
};

CodeEdge edge_from(const sql::Statement& s) {
    CodeEdge e;
    e.project = s.text(0);
    e.source_file = s.text(1);
    e.source_line = static_cast<uint32_t>(s.int64(2));
    e.source_name = s.text(3);
    e.raw_target = s.text(4);
    e.target_file = s.text_opt(5);
    if (auto l = s.int64_opt(6)) e.target_line = static_cast<uint32_t>(*l);
    e.target_name = s.text_opt(7);
    e.relation = s.text(8);
    e.provenance = s.text(9);
    e.resolution = s.text(10);
    e.evidence_line = static_cast<uint32_t>(s.int64(11));
    return e;
}

}  // namespace

std::optional<std::string> graph_parent_name(std::string_view name) {
    if (const size_t at = name.rfind("::"); at != std::string_view::npos) return std::string(name.substr(0, at));
    if (const size_t at = name.rfind('.'); at != std::string_view::npos) return std::string(name.substr(0, at));
    return std::nullopt;
}

std::string clean_edge_target(std::string_view raw) {
    const std::string outer = text::trim(raw);
    std::string_view t = outer;
    strip_all(t, "&");
    strip_all(t, "mut ");
    const std::string inner = text::trim(t);
    t = inner;
    if (const size_t lt = t.find('<'); lt != std::string_view::npos) t = t.substr(0, lt);
    strip_all(t, "crate::");
    strip_all(t, "self::");
    strip_all(t, "super::");
    return text::trim(t);
}

Result<uint64_t> insert_edges(sql::Connection& c, const std::string& project, const std::vector<CodeEdge>& edges) {
    const int64_t now = detail::now_unix();
    auto insert = BREK_TRY(c.prepare(
        "INSERT OR REPLACE INTO code_edges (project, source_file, source_line, source_name, raw_target, target_file, "
        "target_line, target_name, relation, provenance, resolution, evidence_line, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
    uint64_t written = 0;
    for (const auto& e : edges) {
        if (e.project != project) continue;
        insert.reset();
        BREK_TRY_VOID(insert.bind_all(project, e.source_file, e.source_line, e.source_name, e.raw_target, e.target_file,
                                      e.target_line, e.target_name, e.relation, e.provenance, e.resolution,
                                      e.evidence_line, now));
        BREK_TRY_VOID(insert.run());
        ++written;
    }
    return written;
}

Result<uint64_t> RuneStore::write_file_edges(const std::string& project, const std::string& file,
                                             const std::vector<CodeEdge>& edges) const {
    auto c = BREK_TRY(conn());
    auto tx = BREK_TRY(sql::Transaction::deferred(c));
    BREK_TRY(c.execute("DELETE FROM code_edges WHERE project = ?1 AND source_file = ?2", project, file));
    const uint64_t written = BREK_TRY(insert_edges(c, project, edges));
    BREK_TRY_VOID(tx.commit());
    return written;
}

Result<uint64_t> RuneStore::replace_file_edges(const std::string& project, const std::string& file,
                                               const std::vector<CodeEdge>& edges) const {
    const uint64_t written = BREK_TRY(write_file_edges(project, file, edges));
    BREK_TRY_VOID(resolve_project_edges(project));
    return written;
}

Result<uint64_t> RuneStore::remove_file_edges(const std::string& project, const std::string& file) const {
    auto c = BREK_TRY(conn());
    const int n = BREK_TRY(c.execute("DELETE FROM code_edges WHERE project = ?1 AND source_file = ?2", project, file));
    return static_cast<uint64_t>(n);
}

Result<uint64_t> RuneStore::delete_file_edges(const std::string& project, const std::string& file) const {
    const uint64_t removed = BREK_TRY(remove_file_edges(project, file));
    BREK_TRY_VOID(resolve_project_edges(project));
    return removed;
}

Result<uint64_t> RuneStore::replace_project_edges(const std::string& project,
                                                  const std::vector<CodeEdge>& edges) const {
    uint64_t written = 0;
    {
        auto c = BREK_TRY(conn());
        auto tx = BREK_TRY(sql::Transaction::deferred(c));
        BREK_TRY(c.execute("DELETE FROM code_edges WHERE project = ?1", project));
        written = BREK_TRY(insert_edges(c, project, edges));
        BREK_TRY_VOID(tx.commit());
    }
    BREK_TRY_VOID(resolve_project_edges(project));
    return written;
}

Result<void> RuneStore::resolve_project_edges(const std::string& project) const {
    auto c = BREK_TRY(conn());
    std::vector<Place> symbols;
    {
        auto stmt = BREK_TRY(c.prepare("SELECT file, line, name FROM symbols WHERE project = ?1 ORDER BY file, line"));
        BREK_TRY_VOID(stmt.bind_all(project));
        while (BREK_TRY(stmt.step())) symbols.push_back(Place{stmt.text(0), stmt.int64(1), stmt.text(2)});
    }
    std::unordered_map<std::string, std::vector<size_t>> by_short;
    for (size_t i = 0; i < symbols.size(); ++i) by_short[short_name(symbols[i].name)].push_back(i);

    std::vector<EdgeRow> rows;
    {
        auto stmt = BREK_TRY(
            c.prepare("SELECT id, source_file, source_name, raw_target, relation, target_file, target_line, "
                      "target_name, resolution FROM code_edges WHERE project = ?1 ORDER BY id"));
        BREK_TRY_VOID(stmt.bind_all(project));
        while (BREK_TRY(stmt.step())) {
            EdgeRow r;
            r.id = stmt.int64(0);
            r.source_file = stmt.text(1);
            r.source_name = stmt.text(2);
            r.raw_target = stmt.text(3);
            r.relation = stmt.text(4);
            r.target_file = stmt.text_opt(5);
            r.target_line = stmt.int64_opt(6);
            r.target_name = stmt.text_opt(7);
            r.resolution = stmt.text(8);
            rows.push_back(std::move(r));
        }
    }

    auto tx = BREK_TRY(sql::Transaction::deferred(c));
    auto update = BREK_TRY(c.prepare(
        "UPDATE code_edges SET target_file = ?1, target_line = ?2, target_name = ?3, resolution = ?4, "
        "updated_at = ?5 WHERE id = ?6"));
    const int64_t now = detail::now_unix();
    for (const auto& row : rows) {
        const bool ffi = row.relation == "ffi";
        const std::string target = clean_edge_target(row.raw_target);

        std::vector<size_t> candidates;
        if (auto it = by_short.find(short_name(target)); it != by_short.end()) candidates = it->second;
        if (ffi)
            std::erase_if(candidates, [&](size_t i) {
                return symbols[i].file == row.source_file && symbols[i].name == row.source_name;
            });
        if (std::any_of(candidates.begin(), candidates.end(), [&](size_t i) { return symbols[i].name == target; }))
            std::erase_if(candidates, [&](size_t i) { return symbols[i].name != target; });

        const auto source_parent = graph_parent_name(row.source_name);
        std::vector<std::pair<int, size_t>> scored;
        for (size_t i : candidates) {
            const Place& p = symbols[i];
            int score = 0;
            if (p.name == target) score += 8;
            if (p.file == row.source_file) score += 3;
            if (source_parent) {
                const auto parent = graph_parent_name(p.name);
                if (parent && *parent == *source_parent) score += 4;
            }
            if (ffi && p.file != row.source_file) score += 5;
            scored.emplace_back(score, i);
        }
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

        std::optional<std::string> file, name;
        std::optional<int64_t> line;
        std::string resolution = "unresolved";
        if (scored.size() >= 2 && scored[0].first == scored[1].first) {
            resolution = "ambiguous";
        } else if (!scored.empty()) {
            const Place& p = symbols[scored[0].second];
            file = p.file;
            line = p.line;
            name = p.name;
            resolution = p.name == target ? "exact" : "inferred";
        }
        if (file == row.target_file && line == row.target_line && name == row.target_name &&
            resolution == row.resolution)
            continue;
        update.reset();
        BREK_TRY_VOID(update.bind_all(file, line, name, resolution, now, row.id));
        BREK_TRY_VOID(update.run());
    }
    return tx.commit();
}

Result<std::vector<CodeEdge>> RuneStore::load_graph_edges(const std::optional<std::string>& project) const {
    auto c = BREK_TRY(conn());
    constexpr std::string_view kColumns =
        "SELECT project, source_file, source_line, source_name, raw_target, target_file, target_line, target_name, "
        "relation, provenance, resolution, evidence_line FROM code_edges ";
    auto stmt = BREK_TRY(c.prepare(std::string(kColumns) +
                                   (project ? "WHERE project = ?1 ORDER BY id" : "ORDER BY project, id")));
    if (project) BREK_TRY_VOID(stmt.bind_all(*project));
    std::vector<CodeEdge> out;
    while (BREK_TRY(stmt.step())) out.push_back(edge_from(stmt));
    return out;
}

Result<uint64_t> RuneStore::edge_count() const {
    auto c = BREK_TRY(conn());
    return static_cast<uint64_t>(BREK_TRY(c.query_int("SELECT COUNT(*) FROM code_edges")).value_or(0));
}

}  // namespace brek::rune
