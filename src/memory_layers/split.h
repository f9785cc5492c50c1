#pragma once
// One fact per row: finding rows that hold several facts, proposing how to
// split them into parts under guessed slot keys, and carrying out a split as
// keyed writes that replace the split row part by part.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::memory_layers {

struct SplitPart {
    std::string slot_key;
    std::string title;
    std::string body;
    bool operator==(const SplitPart&) const = default;
};

// Items of a "text: a; b, c" title (at least 1).
size_t title_items(std::string_view title);
bool multi_fact(std::string_view title, std::string_view body);
// The sentences and enumerated points of a text, short ones joined to the one before.
std::vector<std::string> fact_segments(std::string_view text);
std::vector<SplitPart> split_proposal(std::string_view title, std::string_view body, std::string_view slot_hint);
// "{hint}:{first two content words joined by -}", or "{hint}:fact".
std::string slot_guess(std::string_view slot_hint, std::string_view text);

// Writes each part as a confirmed keyed fact and links the split row to them
// part by part, the last link closing it. Not atomic: each part is its own
// write. Errors are texts for the agent.
std::expected<std::vector<int64_t>, std::string> apply_split(sql::Connection& conn, const std::string& table,
                                                            int64_t id, const std::vector<SplitPart>& parts,
                                                            std::optional<int64_t> decided_by, double now);

}  // namespace brek::memory_layers
