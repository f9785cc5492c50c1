#pragma once
// Moving every store that keeps vectors to the current embedding model, once,
// in the background and resumably: progress is kept per store in
// embed_model_marks of sessions.db, so a stopped run resumes where it stopped.

#include "base/error.h"
#include "base/hook.h"
#include "base/sqlite.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::embed_migrate {

inline constexpr std::string_view kModel = "tembra_fp16_256";

struct Mark {
    std::string model;
    std::string state;
    std::optional<int64_t> cursor;
};

// Starts the thread "embed-migrate" once per process.
void start();
Result<void> run();

Result<uint64_t> reembed_turns(sql::Connection& c, std::optional<int64_t> cursor);
Result<std::vector<std::optional<std::vector<float>>>> embed_request(const std::vector<std::string>& texts,
                                                                     std::chrono::steady_clock::duration& last);
// Ranges [start, end) of texts embedded together, by their token counts.
std::vector<std::pair<size_t, size_t>> requests(const std::vector<size_t>& token_counts);
// 0 done, 1 resume, 2 start over.
int step_for(const std::optional<Mark>& mark);
Result<std::optional<Mark>> read_mark(sql::Connection& c, std::string_view store);
Result<void> set_mark(sql::Connection& c, std::string_view store, std::string_view state,
                      std::optional<int64_t> cursor = std::nullopt);
std::string truncate_bytes(std::string_view text, size_t max);
void delete_marlo_copies();

// The research cache's and the snapshots' invalidation, installed by their
// modules when they start: the number of vectors set to null. Until then the
// step finds nothing to invalidate.
using Invalidate = Hook<Result<uint64_t>()>;
Invalidate& research_invalidate();
Invalidate& snapshots_invalidate();

}  // namespace brek::embed_migrate
