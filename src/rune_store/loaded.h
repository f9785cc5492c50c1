#pragma once
// The loaded code index every search reads: the project paths and the number
// of searchable rows at the moment it was published, in one process-wide
// slot that publishers replace whole. The vectors themselves live in the
// code index's vector index, keyed by symbol row id.

#include "rune_store/rune_store.h"

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace brek::rune {

struct RuneIndex {
    std::map<std::string, std::string> project_paths;
    uint64_t total_symbols = 0;
};

// RUNE_INDEX: readers hold the shared side for a whole search; a publisher
// takes the exclusive side only to replace the value.
struct RuneIndexSlot {
    std::shared_mutex mutex;
    std::optional<RuneIndex> value;
};
RuneIndexSlot& rune_index_slot();

// The store at its default place, or nothing (logged).
std::optional<RuneStore> open_store();

// Replaces the loaded index with the store's project paths and `total`.
void publish_index(const RuneStore& store, uint64_t total);

}  // namespace brek::rune
