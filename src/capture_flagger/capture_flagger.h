#pragma once
// Turns of the user's that read like a decision or a fact about them, that
// resemble durable statements more than passing instructions, and after which
// nothing of similar meaning was written to memory: worded as proposals for
// the Manager, whose verdicts are kept as labels for a later classifier.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::capture_flagger {

enum class CaptureFlag { Decision, Fact };

struct Unwritten {
    int64_t turn_id = 0;
    double started_at = 0;
    std::string text;
    std::vector<CaptureFlag> flags;
    std::optional<float> margin;
};

using Embed = std::function<std::optional<std::vector<float>>(const std::string& text)>;
using MemoryVector = std::pair<double, std::vector<float>>;

inline constexpr float kWrittenThreshold = 0.85f;
inline constexpr double kWrittenBefore = 900;
inline constexpr double kWrittenAfter = 21600;
inline constexpr int kTrainAt = 300;

std::optional<std::string> user_text(std::string_view content);
std::vector<CaptureFlag> flags(std::string_view text);
float top3_mean(const std::vector<float>& v, const std::vector<std::vector<float>>& set);
float durability_margin(const std::vector<float>& v, const std::vector<std::vector<float>>& durable,
                        const std::vector<std::vector<float>>& transient);
bool written(const std::vector<float>& v, const std::vector<MemoryVector>& memory, double time);
std::vector<float> blob_vec(std::string_view blob);

// The memory vectors of a project (and a second one, -1 for none) created
// from `from` to `to`; the table name is the caller's choice of memory table.
Result<std::vector<MemoryVector>> memory_vectors(sql::Connection& conn, const std::string& memory_table,
                                                 int64_t project_id, int64_t second_project_id, double from, double to);

struct UnwrittenPass {
    std::vector<Unwritten> proposals;
    size_t without_vector = 0;
};
Result<UnwrittenPass> unwritten(sql::Connection& conn, const std::string& memory_table, int64_t project_id,
                                int64_t second_project_id, const Embed& embed, double since, double until);

Result<void> create_labels_table(sql::Connection& conn);
std::expected<int64_t, std::string> record_label(sql::Connection& conn, int64_t turn_id, std::string_view verdict,
                                                 const std::vector<CaptureFlag>& flags, std::optional<float> margin,
                                                 std::optional<int64_t> memory_id, std::optional<int64_t> labelled_by,
                                                 double now);
std::pair<int64_t, int64_t> label_counts(sql::Connection& conn);
std::set<int64_t> labelled_turns(sql::Connection& conn);

std::string digest_with_labels(const std::vector<Unwritten>& proposals, std::string_view project, int64_t labels,
                               int64_t accepted);
std::string digest(const std::vector<Unwritten>& proposals, std::string_view project);

}  // namespace brek::capture_flagger
