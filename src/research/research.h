#pragma once
// The research cache: findings agents looked up once (question, answer,
// source, project, tags) kept in sessions.db with a text vector each, so any
// agent can find them again by meaning, through the research vector index,
// or by words. Failures reach callers as the Error's text.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brek::research {

inline constexpr int64_t kEmbedInputVersion = 2;
inline constexpr size_t kDim = 256;

struct ResearchEntry {
    int64_t id = 0;
    std::string query;
    std::string content;
    std::string source;
    std::optional<std::string> project;
    std::optional<std::string> tags;
    double created_at = 0;
    std::optional<float> score;
};

nlohmann::ordered_json to_json(const ResearchEntry& entry);

struct HintCandidate {
    int64_t id = 0;
    std::string query;
    double created_at = 0;
    std::vector<float> embedding;
};

// ---- store ----------------------------------------------------------------------

Result<void> create_table(sql::Connection& conn);
Result<void> migrate_embed_input(sql::Connection& conn);
Result<int64_t> save(const std::string& query, const std::string& content, const std::string& source,
                     const std::optional<std::string>& project, const std::optional<std::string>& tags);
Result<std::optional<ResearchEntry>> get(int64_t id);
Result<std::optional<ResearchEntry>> get_in(sql::Connection& conn, int64_t id);
Result<std::vector<ResearchEntry>> list(const std::optional<std::string>& project, int64_t limit);
Result<std::string> stats();
Result<int64_t> count_embedded_rows(sql::Connection& conn, const std::optional<std::string>& project);
Result<ResearchEntry> row_without_embedding(const sql::Statement& row);
std::string embedding_to_blob(std::span<const float> vector);

// ---- embeddings and the vector index ----------------------------------------------

Result<int64_t> embed_pending();
Result<int64_t> embed_pending_with(sql::Connection& conn);
Result<void> rebuild_vector_index(sql::Connection& conn);
nlohmann::ordered_json vector_index_status_json();
Result<int64_t> invalidate_for_model_change();

// ---- search ------------------------------------------------------------------------

Result<std::vector<ResearchEntry>> search(const std::string& question, int64_t limit,
                                          const std::optional<std::string>& project);
Result<std::vector<ResearchEntry>> search_exact(sql::Connection& conn, const std::vector<float>& question, int64_t limit,
                                                const std::optional<std::string>& project);
Result<std::vector<ResearchEntry>> search_keyword_in(const std::string& question, int64_t limit,
                                                     const std::optional<std::string>& project);
Result<std::vector<ResearchEntry>> search_keyword(const std::string& question, int64_t limit);
std::vector<HintCandidate> hint_candidates(sql::Connection& conn);
// The FTS5 expression of a question: its words quoted and joined by OR, or none.
std::optional<std::string> match_expression(const std::string& question);

namespace detail {
// Test seams: whether the machine counts as busy, and the clock of the throttle.
void set_busy(std::function<bool()> busy);
void set_clock(std::function<int64_t()> unix_seconds);
bool backlog_flag();
// Back to a fresh process: flag raised, no last pass, empty query cache, real seams.
void reset();
}  // namespace detail

}  // namespace brek::research
