#pragma once
// One JSON report of what the code index holds and what it is doing.

#include "rune_store/loaded.h"

#include <string>

namespace brek::rune {

// Never fails: an unloaded index reads "not indexed", an unusable store
// leaves its part out.
std::string index_status();

// "total_symbols", "embed_dim" and "projects" of a loaded index.
std::string status_json(const RuneIndex& index);

namespace detail {
// Tests: forget the cached edge count (waits for a running refresh).
void reset_edge_count_cache();
}  // namespace detail

}  // namespace brek::rune
