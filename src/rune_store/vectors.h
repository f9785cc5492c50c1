#pragma once
// Keeping the code index's vectors filled and its vector index in step with
// the store: loading (from the sidecar, a stale sidecar while a background
// rebuild runs, or the store), saving the sidecar, the paced embedding
// worker, the one-time import of the older index file, and the two steps of
// a change of embedding model.

#include "rune_store/rune_store.h"

#include <chrono>
#include <optional>
#include <string>

namespace brek::rune {

void ensure_loaded();
void reload_index_from_store(const RuneStore& store);
void flush_sidecar(const std::string& reason);
void flush_sidecar_if_dirty(const std::string& reason);
// Marks the loaded vector index as holding changes its sidecar lacks.
void mark_sidecar_dirty();
bool sidecar_dirty();
std::optional<std::chrono::steady_clock::time_point> last_flush();

// Gives pending symbols their vectors; the caller holds the embedding gate.
uint64_t run_embed_worker(const RuneStore& store);

enum class GateHeld { No, Yes };
void migrate_legacy_bin(const RuneStore& store, GateHeld gate);
// <data folder>/rune_index.bin
std::filesystem::path legacy_bin_path();

Result<uint64_t> clear_for_model_change();
Result<uint64_t> reembed_pending_paced();

namespace detail {
bool rebuilding();
// Tests: no unsaved changes and no save yet, as a fresh process starts.
void reset_sidecar_state();
}  // namespace detail

}  // namespace brek::rune
