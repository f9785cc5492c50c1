#pragma once
// Code search: the symbols whose vectors lie nearest a query vector, over the
// loaded index, optionally limited to one project.

#include "rune_store/loaded.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::rune {

struct SearchResult {
    std::string name;
    std::string file;
    uint32_t line = 0;
    std::string project;
    std::string project_path;
    std::string doc;
    float score = 0;
    std::string body;
};

// The hit as its JSON object: keys in field order, the score as the shortest
// decimal that reads back as the same float (null when not finite).
std::string search_result_json(const SearchResult& hit);

// JSON text, never an error: an array of hits, or {"error": ...} when there
// is no index at all.
std::string search(const std::vector<float>& query, size_t k, const std::optional<std::string>& project);

// The hits, best first; empty when nothing is loaded.
std::vector<SearchResult> search_results(const std::vector<float>& query, size_t k,
                                         const std::optional<std::string>& project);

// The search itself against one loaded index; the caller holds the slot's read lock.
std::vector<SearchResult> search_index(const RuneIndex& index, const std::vector<float>& query, size_t k,
                                       const std::optional<std::string>& project);

}  // namespace brek::rune
