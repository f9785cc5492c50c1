#pragma once
// Weighing memory rows against a query: which kinds the question is about,
// whether it wants history, status or what shipped lately, how fast each kind
// of fact fades, and how status and slot bear on the rank. Also the shipped
// view of recent journal beats and the keyword overlap used as a tie-break.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::memory_layers {

struct RankRow {
    int64_t id = 0;
    int64_t project_id = 0;
    double valid_from = 0;
    std::optional<double> valid_until;
    std::optional<int64_t> superseded_by;
    std::string kind;
    std::string status;  // confirmed, candidate or partly_replaced
    float similarity = 0;
    float bonus = 0;
    std::string title;
    std::string body;
    std::optional<std::string> slot_key;
};

// Best first; equal scores put the larger id first. Rows not live at `now`
// are dropped unless history is included. With a limit, only that many of the
// best come back (a search shows a handful of thousands).
std::vector<std::pair<float, RankRow>> rank(std::vector<RankRow> rows, const std::vector<std::string>& asked_kinds,
                                            bool include_history, double now, size_t limit = SIZE_MAX);
// (decay × similarity × slot factor × status factor, decay).
std::pair<float, float> layered_score(std::string_view kind, std::string_view status, float similarity, bool slot_hit,
                                      double age_days);
std::optional<double> half_life_days(std::string_view kind);
bool slot_hit(const std::vector<std::string>& asked_kinds, std::string_view kind);
// "travel:*" matches every key beginning "travel:"; other patterns only themselves.
bool slot_matches(const std::optional<std::string>& slot_key, std::string_view pattern);

std::vector<std::string> query_intents(std::string_view query);
bool asks_status(std::string_view query);
bool asks_history(std::string_view query);
bool asks_shipped(std::string_view query);

float keyword_overlap(std::string_view query, std::string_view text);
std::set<std::string> content_words(std::string_view text);
// 0.02 for a shared system: fact of the user project seen from another project.
float system_row_offset(int64_t row_project_id, const std::optional<std::string>& slot_key, int64_t current_project_id,
                        int64_t user_project_id);

// "[shipped view] …" over the shipped journal beats of the last 7 days, first `lines` of them listed.
Result<std::string> shipped_view(sql::Connection& conn, size_t lines, double now);

}  // namespace brek::memory_layers
