#pragma once
// Questions over the reference graph for agents: the edges that touch one
// symbol, a shortest chain of edges between two symbols, and the symbols a
// change to one may affect. Each reads the store afresh and answers with
// compact JSON or with the error text the agent is shown.

#include "base/error.h"
#include "rune/records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brek::rune {

Result<std::string> graph_neighbors(const std::string& symbol, const std::optional<std::string>& project,
                                    const std::string& direction, uint32_t limit);
Result<std::string> graph_path(const std::string& from, const std::string& to,
                               const std::optional<std::string>& project, const std::string& direction,
                               uint32_t max_depth);
Result<std::string> graph_impact(const std::string& symbol, const std::optional<std::string>& project,
                                 uint32_t max_depth, uint32_t limit);

enum class Traversed { Forward, Reverse };
nlohmann::json graph_node_json(const Symbol& symbol);
nlohmann::json graph_edge_json(const CodeEdge& edge, Traversed traversed);

}  // namespace brek::rune
