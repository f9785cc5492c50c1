#include "rune_store/vectors.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune_store/loaded.h"
#include "vector_index/vector_index.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace brek::rune {
namespace {

constexpr const char* kTarget = "brek_core::rune";
constexpr uint32_t kBatch = 32;
constexpr uint32_t kClearChunk = 500;
constexpr uint32_t kStreamChunk = 8192;
constexpr uint64_t kBulkThreshold = 257;
constexpr size_t kDim = 256;

using Clock = std::chrono::steady_clock;

std::mutex g_ensure_lock;
std::atomic<bool> g_rebuilding{false};
std::atomic<bool> g_sidecar_dirty{false};
std::mutex g_last_flush_mutex;
std::optional<Clock::time_point> g_last_flush;

vector_index::VectorIndex& vectors() {
    return vector_index::rune_vectors();
}

bool index_present() {
    auto& slot = rune_index_slot();
    std::shared_lock lock(slot.mutex);
    return slot.value.has_value();
}

// The debug form of an optional text: Some("…") or None.
std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + text::debug_quoted(*text) + ")" : std::string("None");
}

// A symbol of the older index file: an object of its seven members ("body"
// may be missing) or an array of the values in the same order.
Result<Symbol> legacy_symbol(const nlohmann::json& j) {
    Symbol s;
    try {
        if (j.is_array()) {
            if (j.size() < 6) return fail("invalid length " + std::to_string(j.size()) + ", expected 7 elements");
            s.name = j.at(0).get<std::string>();
            s.natural_name = j.at(1).get<std::string>();
            s.file = j.at(2).get<std::string>();
            s.line = j.at(3).get<uint32_t>();
            s.project = j.at(4).get<std::string>();
            s.doc = j.at(5).get<std::string>();
            if (j.size() > 6) s.body = j.at(6).get<std::string>();
            return s;
        }
        if (!j.is_object()) return fail("symbol is neither an object nor an array");
        for (const char* key : {"name", "natural_name", "file", "line", "project", "doc"})
            if (!j.contains(key)) return fail(std::string("missing field `") + key + "`");
        s.name = j["name"].get<std::string>();
        s.natural_name = j["natural_name"].get<std::string>();
        s.file = j["file"].get<std::string>();
        s.line = j["line"].get<uint32_t>();
        s.project = j["project"].get<std::string>();
        s.doc = j["doc"].get<std::string>();
        if (j.contains("body")) s.body = j["body"].get<std::string>();
        return s;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

struct LegacyIndex {
    std::vector<Symbol> symbols;
    std::map<std::string, std::string> projects;
};

Result<LegacyIndex> read_legacy(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    auto read_exact = [&](void* dst, size_t n) -> Result<void> {
        if (!in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n)))
            return fail("failed to fill whole buffer");
        return {};
    };
    char magic[4];
    BREK_TRY_VOID(read_exact(magic, 4));
    if (std::memcmp(magic, "RUNE", 4) != 0) return fail("not a rune index file");
    uint32_t version = 0;
    BREK_TRY_VOID(read_exact(&version, 4));
    if (version != 1) return fail("unsupported rune index version");
    uint64_t ignored[2], len = 0;
    BREK_TRY_VOID(read_exact(ignored, 16));
    BREK_TRY_VOID(read_exact(&len, 8));
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    if (ec || len > file_size) return fail("failed to fill whole buffer");
    std::string list(len, '\0');
    BREK_TRY_VOID(read_exact(list.data(), len));
    const auto j = nlohmann::json::parse(list, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return fail("symbol list is not a JSON array");
    LegacyIndex out;
    for (const auto& item : j) out.symbols.push_back(BREK_TRY(legacy_symbol(item)));
    uint64_t floats = 0;
    BREK_TRY_VOID(read_exact(&floats, 8));
    if (floats > file_size / 4) return fail("failed to fill whole buffer");
    in.seekg(static_cast<std::streamoff>(floats * 4), std::ios::cur);
    if (!in) return fail("failed to fill whole buffer");
    uint64_t map_len = 0;
    if (!in.read(reinterpret_cast<char*>(&map_len), 8)) return out;  // no project map
    if (map_len > file_size) return out;
    std::string map(map_len, '\0');
    if (!in.read(map.data(), static_cast<std::streamsize>(map_len))) return out;
    const auto m = nlohmann::json::parse(map, nullptr, false);
    if (m.is_object())
        for (auto it = m.begin(); it != m.end(); ++it)
            if (it.value().is_string()) out.projects[it.key()] = it.value().get<std::string>();
    return out;
}

void import_legacy(const RuneStore& store, const std::filesystem::path& path) {
    auto is_empty = store.is_empty();
    if (!is_empty || !*is_empty) return;
    auto legacy = read_legacy(path);
    if (!legacy) {
        log::warn(kTarget, "rune: could not read legacy index {}: {}", path.string(), legacy.error().message);
        return;
    }
    log::info(kTarget, "rune: migrating {} legacy symbols into SQLite", legacy->symbols.size());
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>>>
        groups;
    for (const auto& s : legacy->symbols)
        groups[{s.project, s.file}].emplace_back(SymbolRow::from_symbol(s), std::nullopt);
    for (const auto& [key, rows] : groups) {
        if (auto r = store.replace_file(key.first, key.second, rows); !r)
            log::error(kTarget, "rune: migration write failed for {}/{}: {}", key.first, key.second, r.error().message);
    }
    for (const auto& [project, root] : legacy->projects) (void)store.upsert_project_path(project, root);
    log::info(kTarget, "rune: migrated {} legacy symbols into SQLite; leaving {} in place for downgrade safety",
              legacy->symbols.size(), path.string());
}

}  // namespace

std::filesystem::path legacy_bin_path() {
    return default_db_path().parent_path() / "rune_index.bin";
}

bool sidecar_dirty() {
    return g_sidecar_dirty.load();
}
void mark_sidecar_dirty() {
    g_sidecar_dirty.store(true);
}
std::optional<Clock::time_point> last_flush() {
    std::lock_guard lock(g_last_flush_mutex);
    return g_last_flush;
}

namespace detail {
bool rebuilding() {
    return g_rebuilding.load();
}
void reset_sidecar_state() {
    g_sidecar_dirty.store(false);
    std::lock_guard lock(g_last_flush_mutex);
    g_last_flush.reset();
}
}  // namespace detail

void reload_index_from_store(const RuneStore& store) {
    const auto start = Clock::now();
    auto n = vectors().rebuild_streaming([&](const vector_index::AddChunk& add) -> Result<void> {
        auto skipped = store.for_each_embedded_chunk(kStreamChunk, add);
        if (!skipped) return std::unexpected(skipped.error());
        return {};
    });
    if (!n) {
        log::error(kTarget, "rune: failed to rebuild vector index: {}", n.error().message);
        return;
    }
    const float secs = std::chrono::duration<float>(Clock::now() - start).count();
    log::info(kTarget, "rune: streamed {} embedded rows into the vector index in {:.1f}s", *n, secs);
    publish_index(store, *n);
}

void ensure_loaded() {
    if (index_present()) return;
    std::lock_guard ensure(g_ensure_lock);
    if (index_present()) return;
    auto store = open_store();
    if (!store) return;
    migrate_legacy_bin(*store, GateHeld::No);
    const uint64_t count = store->embedded_count().value_or(0);
    auto loaded = vectors().ensure_loaded(count);
    if (loaded) {
        log::info(kTarget, "rune: loaded sidecar rune.tvim with {} entries", count);
        publish_index(*store, count);
        return;
    }
    const std::string why = loaded.error().message;
    auto stale = vectors().load_stale();
    if (!stale) {
        log::info(kTarget, "rune: sidecar unusable ({}); rebuilding from SQLite", why);
        reload_index_from_store(*store);
        return;
    }
    log::info(kTarget, "rune: serving stale sidecar ({} entries, store has {}) \u2014 {}; rebuilding in background",
              *stale, count, why);
    publish_index(*store, *stale);
    bool expected = false;
    if (!g_rebuilding.compare_exchange_strong(expected, true)) return;
    auto started = thread::spawn_detached("rune-rebuild", [] {
        if (auto s = open_store()) reload_index_from_store(*s);
        g_rebuilding.store(false);
    });
    if (!started) {
        // Nothing will clear the flag if the thread never ran.
        g_rebuilding.store(false);
        log::warn(kTarget, "rune: cannot start the background rebuild: {}", started.error().message);
    }
}

void flush_sidecar(const std::string& reason) {
    auto r = vectors().flush();
    if (!r) {
        log::warn(kTarget, "rune: sidecar flush failed: {}", r.error().message);
        return;
    }
    g_sidecar_dirty.store(false);
    {
        std::lock_guard lock(g_last_flush_mutex);
        g_last_flush = Clock::now();
    }
    std::string size = "?";
    if (auto p = vectors().path()) {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(*p, ec);
        if (!ec) size = fmt::format("{:.1f} MB", double(bytes) / 1'000'000.0);
    }
    log::info(kTarget, "rune: save sidecar rune.tvim {} ({})", size, reason);
}

void flush_sidecar_if_dirty(const std::string& reason) {
    if (g_sidecar_dirty.load()) flush_sidecar(reason);
}

uint64_t run_embed_worker(const RuneStore& store) {
    if (!embed::is_ready()) return 0;
    const auto backlog = store.pending_count();
    const bool bulk = backlog && *backlog >= kBulkThreshold;
    uint64_t count = 0, logged = 0;
    Clock::duration last{};
    for (;;) {
        if (bulk) {
            if (embed_migrate::bulk_hold()) return count;
            std::this_thread::sleep_for(std::min<Clock::duration>(last, std::chrono::seconds(2)));
        } else {
            embed_migrate::pace(last);
        }
        const auto start = Clock::now();
        auto rows = store.pending(kBatch);
        if (!rows) {
            log::error(kTarget, "rune: pending query failed: {}", rows.error().message);
            return count;
        }
        if (rows->empty()) break;
        std::vector<std::string> texts;
        for (const auto& r : *rows) texts.push_back(r.embed_text());
        const uint64_t before = count;
        auto batch = embed::embed_batch(texts);
        if (batch && batch->size() == rows->size()) {
            for (size_t i = 0; i < rows->size(); ++i) {
                const auto& v = (*batch)[i];
                if (v.size() == kDim && store.set_embedding((*rows)[i].id, v))
                    ++count;
                else
                    (void)store.bump_attempt((*rows)[i].id);
            }
        } else {
            if (!batch)
                log::warn(kTarget, "rune: embed_batch failed ({}), falling back to serial", batch.error().message);
            for (const auto& r : *rows) {
                auto v = embed::embed_text(r.embed_text());
                if (v && v->size() == kDim && store.set_embedding(r.id, *v))
                    ++count;
                else
                    (void)store.bump_attempt(r.id);
            }
        }
        last = Clock::now() - start;
        if (count >= logged + 500) {
            log::info(kTarget, "rune: embedded {} symbols...", count);
            logged = count;
        }
        if (count == before) {
            auto again = store.pending(kBatch);
            bool same = again && again->size() == rows->size();
            for (size_t i = 0; same && i < rows->size(); ++i) same = (*again)[i].id == (*rows)[i].id;
            if (same) {
                log::error(kTarget, "rune: embed worker made no progress on {} rows, stopping", rows->size());
                break;
            }
        }
    }
    return count;
}

void migrate_legacy_bin(const RuneStore& store, GateHeld gate) {
    const auto path = legacy_bin_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    auto is_empty = store.is_empty();
    if (!is_empty || !*is_empty) return;
    if (gate == GateHeld::Yes) return import_legacy(store, path);
    auto held = embed::acquire_gate();
    import_legacy(store, path);
}

Result<uint64_t> clear_for_model_change() {
    auto store = open_store();
    if (!store) return fail("rune: no store");
    uint64_t total = 0;
    for (;;) {
        embed_migrate::pace_bulk(Clock::duration::zero());
        const uint64_t cleared = BREK_TRY(store->clear_embeddings_chunk(kClearChunk));
        if (cleared == 0) break;
        total += cleared;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        auto& slot = rune_index_slot();
        std::unique_lock lock(slot.mutex);
        slot.value.reset();
    }
    BREK_TRY_VOID(vectors().clear());
    log::info(kTarget, "rune: model changed; {} stored vectors cleared, re-embedding", total);
    return total;
}

Result<uint64_t> reembed_pending_paced() {
    auto store = open_store();
    if (!store) return fail("rune: no store");
    uint64_t total = 0;
    Clock::duration last{};
    for (;;) {
        embed_migrate::pace_bulk(last);
        const auto rows = BREK_TRY(store->pending(kBatch));
        if (rows.empty()) {
            reload_index_from_store(*store);
            return total;
        }
        const auto start = Clock::now();
        std::vector<std::string> texts;
        for (const auto& r : rows) texts.push_back(r.embed_text());
        auto gate = embed::acquire_gate();
        auto batch = embed::embed_batch(texts);
        if (!batch || batch->size() != rows.size())
            return fail("rune: re-embed stopped after " + std::to_string(total) + ": " +
                        debug_optional(batch ? std::nullopt : std::optional<std::string>(batch.error().message)));
        std::vector<std::pair<int64_t, std::vector<float>>> updates;
        for (size_t i = 0; i < rows.size(); ++i) {
            if ((*batch)[i].size() == kDim)
                updates.emplace_back(rows[i].id, std::move((*batch)[i]));
            else
                (void)store->bump_attempt(rows[i].id);
        }
        BREK_TRY_VOID(store->set_embeddings(updates));
        total += updates.size();
        last = Clock::now() - start;
        if (total % 3200 < 32) log::info(kTarget, "rune: re-embedded {} symbols for the new model", total);
    }
}

}  // namespace brek::rune
