#pragma once
// Labels for rows written without layers: text about the user's personal
// life in the user project goes to the user layer with a personal kind and
// sensitivity; everything else gets the layer and kind of its category.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::memory_layers {

struct Labels {
    std::string layer;
    std::string kind;
    std::string sensitivity;
    std::optional<double> valid_until;
};

struct BackfillCounts {
    int64_t rows = 0;
    int64_t user = 0;
    int64_t secret = 0;
    int64_t ended = 0;
    bool operator==(const BackfillCounts&) const = default;
};

// The personal kind a text speaks of (secret, health, legal, … career), or none.
std::optional<std::string> classify_personal(std::string_view text);
Labels labels_for(std::string_view category, std::string_view title, std::string_view body, bool user_project,
                  double created_at);
// Labels every row that has no layer yet, all in one transaction.
Result<BackfillCounts> backfill(sql::Connection& conn, const std::string& table,
                                const std::vector<int64_t>& user_project_ids);

}  // namespace brek::memory_layers
