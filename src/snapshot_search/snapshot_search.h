#pragma once
// Search over captured sessions by meaning: pane snapshots are embedded
// lazily in batches, central-stream turns bring their own embeddings, and a
// query keeps the best few hundred candidates, folds near duplicates and
// reads the texts of the winners only.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::snapshot_search {

inline constexpr size_t kDim = 256;
inline constexpr size_t kEmbedCut = 2000;
inline constexpr int64_t kRecentTurns = 40000;
inline constexpr float kNearDuplicate = 0.9f;

struct SnapshotResult {
    int64_t id = 0;
    std::string source;  // "snapshot" or "cs"
    std::string tmux_session_name;
    std::string machine_id;
    std::optional<std::string> project_name;
    std::string kind;  // the snapshot's kind or the turn's role
    double captured_at = 0;
    float score = 0;
    std::string content;
};

// The best K candidates seen, with their embeddings; K = limit × 10 within [64, 512].
class CandidatePool {
public:
    explicit CandidatePool(size_t limit);
    size_t capacity() const { return m_capacity; }
    bool full() const { return m_items.size() >= m_capacity; }
    // Whether a candidate with this score would enter.
    bool admits(float score) const;
    void push(SnapshotResult result, std::vector<float> embedding);
    std::vector<std::pair<SnapshotResult, std::vector<float>>>& items() { return m_items; }

private:
    std::optional<size_t> lowest() const;
    size_t m_capacity;
    // The lowest score held once the pool is full: admission is tested for
    // every row read, replacement is rare.
    std::optional<float> m_floor;
    std::vector<std::pair<SnapshotResult, std::vector<float>>> m_items;
};

// Embeds up to 200 snapshots without an embedding (20 while the machine is
// busy; none while the re-embedding migration holds). The number embedded.
Result<int64_t> embed_pending();
// Clears every snapshot embedding; the number of rows cleared.
Result<int64_t> invalidate_for_model_change();

Result<std::vector<SnapshotResult>> search(const std::string& query, size_t limit,
                                           const std::optional<std::string>& project);

Result<void> collect_cs_search_hits(sql::Connection& conn, const std::vector<float>& query,
                                    const std::optional<std::string>& project, CandidatePool& pool);
std::vector<SnapshotResult> collapse_near_duplicates(CandidatePool& pool, size_t limit);
void hydrate_content(sql::Connection& conn, std::vector<SnapshotResult>& results);

}  // namespace brek::snapshot_search
