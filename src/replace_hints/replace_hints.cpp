// Finding and wording replacement hints.

#include "replace_hints/replace_hints.h"

#include "base/text.h"
#include "memory_layers/memory_layers.h"
#include "project_repos/project_repos.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brek::replace_hints {

namespace {

constexpr float kMinScore = 0.85f;
constexpr double kMinAge = 3600;
constexpr size_t kMaxSuggestions = 2;
constexpr size_t kTitleChars = 70;

std::string project_name(sql::Connection& conn, int64_t project_id) {
    auto stmt = conn.prepare("SELECT COALESCE(name, path) FROM cs_projects WHERE id = ?1");
    if (stmt && stmt->bind(1, project_id))
        if (auto row = stmt->step(); row && *row && !stmt->is_null(0)) return stmt->text(0);
    return fmt::format("project {}", project_id);
}

std::string first_chars(std::string_view text, size_t n) {
    std::u32string chars = text::to_utf32(text);
    if (chars.size() <= n) return std::string(text);
    chars.resize(n);
    return text::from_utf32(chars);
}

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
    float s = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

std::vector<float> decode(std::span<const uint8_t> blob) {
    return vector_bytes::to_floats(blob);
}

Result<std::vector<Suggestion>> suggest_into(sql::Connection& conn, const std::string& table, int64_t new_id,
                                             const std::vector<int64_t>& project_ids, double now) {
    // The name goes into the statement text, so only a plain identifier is accepted.
    BREK_TRY_VOID(memory_layers::check_table(table));
    std::vector<float> mine;
    double limit = 0;
    {
        auto stmt = conn.prepare(
            fmt::format("SELECT embedding, created_at FROM {} WHERE id = ?1 AND embedding IS NOT NULL", table));
        if (!stmt || !stmt->bind(1, new_id)) return std::vector<Suggestion>{};
        auto row = stmt->step();
        if (!row || !*row) return std::vector<Suggestion>{};
        const auto blob = stmt->blob(0);
        mine = decode(blob);
        limit = stmt->real(1) - kMinAge;
    }
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT id, project_id, title, embedding FROM {} WHERE project_id IN {} AND id != ?1 AND embedding IS NOT NULL "
        "AND superseded_by IS NULL AND (valid_until IS NULL OR valid_until > ?2) "
        "AND COALESCE(layer, 'fact') IN ('decision', 'fact', 'user') AND created_at < ?3",
        table, project_repos::in_list(project_ids))));
    BREK_TRY_VOID(stmt.bind(1, new_id));
    BREK_TRY_VOID(stmt.bind(2, now));
    BREK_TRY_VOID(stmt.bind(3, limit));
    std::vector<Suggestion> kept;
    while (true) {
        // A failing step ends the reading (stepping on could repeat the failure forever);
        // the rows read so far still count.
        auto row = stmt.step();
        if (!row || !*row) break;
        const auto blob = stmt.blob(3);
        const std::vector<float> theirs = decode(blob);
        if (theirs.size() != mine.size()) continue;
        const float score = dot(mine, theirs);
        if (!(score >= kMinScore)) continue;
        kept.push_back({stmt.text(2), stmt.int64(0), stmt.int64(1), score});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Suggestion& a, const Suggestion& b) { return a.score > b.score; });
    if (kept.size() > kMaxSuggestions) kept.resize(kMaxSuggestions);
    return kept;
}

std::string render(int64_t new_id, int64_t new_project_id, const std::vector<Suggestion>& suggestions,
                   sql::Connection& conn) {
    std::string out;
    for (const auto& s : suggestions) {
        const std::string route = s.project_id == new_project_id
                                      ? std::string("your project's Manager links it")
                                      : fmt::format("#{} is in '{}' (P{}): send it to that project's Manager", s.id,
                                                    project_name(conn, s.project_id), s.project_id);
        out += fmt::format(
            "\nPossible older version: #{} \"{}\" (cosine {:.2f}). If #{} replaces it, {} (memory link "
            "older:{} newer:{} link_kind:replaces).",
            s.id, first_chars(s.title, kTitleChars), s.score, new_id, route, s.id, new_id);
    }
    return out;
}

}  // namespace brek::replace_hints
