#include "rune/search.h"

#include "base/json.h"
#include "base/log.h"
#include "rune_store/vectors.h"
#include "vector_index/vector_index.h"

#include <charconv>
#include <cmath>
#include <map>
#include <shared_mutex>

namespace brek::rune {
namespace {

constexpr size_t kDim = 256;

std::string float_text(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string search_result_json(const SearchResult& h) {
    std::string out = "{\"name\":";
    json::append_string(out, h.name);
    out += ",\"file\":";
    json::append_string(out, h.file);
    out += ",\"line\":" + std::to_string(h.line) + ",\"project\":";
    json::append_string(out, h.project);
    out += ",\"project_path\":";
    json::append_string(out, h.project_path);
    out += ",\"doc\":";
    json::append_string(out, h.doc);
    out += ",\"score\":" + float_text(h.score) + ",\"body\":";
    json::append_string(out, h.body);
    out += '}';
    return out;
}

std::vector<SearchResult> search_index(const RuneIndex& index, const std::vector<float>& query, size_t k,
                                       const std::optional<std::string>& project) {
    if (query.size() != kDim || index.total_symbols == 0) return {};
    // A loaded index means the store exists and has its schema.
    auto store = RuneStore::existing_default();
    if (!store) return {};
    std::optional<std::vector<int64_t>> allowed;
    if (project) {
        auto ids = store->ids_for_project(*project);
        if (!ids || ids->empty()) return {};
        allowed = std::move(*ids);
    }
    auto hits = vector_index::rune_vectors().search(query, k, allowed);
    if (!hits) {
        log::warn("brek_core::rune", "rune: vector search failed: {}", hits.error().message);
        return {};
    }
    std::vector<int64_t> ids;
    ids.reserve(hits->size());
    for (const auto& [id, score] : *hits) ids.push_back(id);
    std::map<int64_t, Symbol> symbols;
    if (auto rows = store->symbols_by_ids(ids))
        for (auto& [id, symbol] : *rows) symbols.emplace(id, std::move(symbol));
    std::vector<SearchResult> out;
    for (const auto& [id, score] : *hits) {
        auto node = symbols.extract(id);
        if (node.empty()) continue;
        Symbol& s = node.mapped();
        const auto path = index.project_paths.find(s.project);
        out.push_back(SearchResult{std::move(s.name), std::move(s.file), s.line, s.project,
                                   path == index.project_paths.end() ? std::string() : path->second, std::move(s.doc),
                                   score, std::move(s.body)});
    }
    return out;
}

std::vector<SearchResult> search_results(const std::vector<float>& query, size_t k,
                                         const std::optional<std::string>& project) {
    ensure_loaded();
    auto& slot = rune_index_slot();
    std::shared_lock lock(slot.mutex);
    if (!slot.value) return {};
    return search_index(*slot.value, query, k, project);
}

std::string search(const std::vector<float>& query, size_t k, const std::optional<std::string>& project) {
    ensure_loaded();
    bool loaded = false;
    {
        auto& slot = rune_index_slot();
        std::shared_lock lock(slot.mutex);
        loaded = slot.value && slot.value->total_symbols > 0;
    }
    if (!loaded) {
        auto store = RuneStore::open_default();
        const auto empty = store ? store->is_empty() : Result<bool>(true);
        if (!store || !empty || *empty) return R"({"error":"no index available, run reindex first"})";
    }
    std::string out = "[";
    for (const auto& hit : search_results(query, k, project)) {
        if (out.size() > 1) out += ',';
        out += search_result_json(hit);
    }
    out += ']';
    return out;
}

}  // namespace brek::rune
