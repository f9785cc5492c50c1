#pragma once
// Replacement hints: when an agent stores a memory row, older rows that say
// nearly the same thing are named in the tool's answer with the memory link
// that would record the replacement (or, for a row of another project, whom
// to send it to).

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brek::replace_hints {

struct Suggestion {
    std::string title;
    int64_t id = 0;
    int64_t project_id = 0;
    float score = 0;
};

// At most two older rows (created over an hour before, current, in the
// decision, fact or user layer, of the given projects) whose vectors score at
// least 0.85 against the new row's, best first. The table name must be a plain
// identifier.
Result<std::vector<Suggestion>> suggest_into(sql::Connection& conn, const std::string& table, int64_t new_id,
                                             const std::vector<int64_t>& project_ids, double now);
// One "Possible older version: …" line per suggestion; empty without any.
std::string render(int64_t new_id, int64_t new_project_id, const std::vector<Suggestion>& suggestions,
                   sql::Connection& conn);

float dot(std::span<const float> a, std::span<const float> b);
std::vector<float> decode(std::span<const uint8_t> blob);

}  // namespace brek::replace_hints
