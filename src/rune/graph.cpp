#include "rune/graph.h"

#include "base/json.h"
#include "rune_store/rune_store.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace brek::rune {
namespace {

constexpr const char* kBadDirection = "direction must be outgoing, incoming, or both";

std::string key_of(std::string_view project, std::string_view file, std::string_view name) {
    return std::string(project) + ":" + std::string(file) + ":" + std::string(name);
}

std::string source_key(const CodeEdge& e) {
    return key_of(e.project, e.source_file, e.source_name);
}

bool is_resolved(const CodeEdge& e) {
    return e.target_file && e.target_name;
}

std::string target_key(const CodeEdge& e) {
    return key_of(e.project, *e.target_file, *e.target_name);
}

struct Directions {
    bool outgoing = false, incoming = false;
};

Result<Directions> parse_direction(const std::string& direction) {
    if (direction == "both") return Directions{true, true};
    if (direction == "outgoing") return Directions{true, false};
    if (direction == "incoming") return Directions{false, true};
    return fail(kBadDirection);
}

struct Start {
    RuneStore store;
    std::vector<Symbol> symbols;
    Symbol symbol;
};

Result<Start> common_start(const std::string& reference, const std::optional<std::string>& project) {
    auto store = RuneStore::open_default();
    if (!store) return fail("Rune store is unavailable");
    auto symbols = BREK_TRY(store->load_graph_symbols(project));
    auto symbol = BREK_TRY(resolve_graph_symbol(
        symbols, reference, project ? std::optional<std::string_view>(*project) : std::nullopt));
    return Start{std::move(*store), std::move(symbols), std::move(symbol)};
}

}  // namespace

nlohmann::json graph_node_json(const Symbol& s) {
    return {{"key", s.stable_key()}, {"project", s.project}, {"name", s.name}, {"file", s.file}, {"line", s.line}};
}

nlohmann::json graph_edge_json(const CodeEdge& e, Traversed traversed) {
    nlohmann::json target;
    if (e.target_file && e.target_name && e.target_line)
        target = {{"key", target_key(e)}, {"name", *e.target_name}, {"file", *e.target_file}, {"line", *e.target_line}};
    else
        target = {{"name", e.raw_target}, {"unresolved", true}};
    return {{"source",
             {{"key", source_key(e)}, {"name", e.source_name}, {"file", e.source_file}, {"line", e.source_line}}},
            {"target", std::move(target)},
            {"relation", e.relation},
            {"provenance", e.provenance},
            {"resolution", e.resolution},
            {"evidence", {{"file", e.source_file}, {"line", e.evidence_line}}},
            {"traversed", traversed == Traversed::Forward ? "forward" : "reverse"}};
}

Result<std::string> graph_neighbors(const std::string& symbol, const std::optional<std::string>& project,
                                    const std::string& direction, uint32_t limit) {
    auto start = BREK_TRY(common_start(symbol, project));
    const auto edges = BREK_TRY(start.store.load_graph_edges(start.symbol.project));
    const auto allowed = BREK_TRY(parse_direction(direction));
    const std::string key = start.symbol.stable_key();
    const size_t cap = std::max<uint32_t>(limit, 1);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : edges) {
        if (allowed.outgoing && source_key(e) == key)
            list.push_back(graph_edge_json(e, Traversed::Forward));
        else if (allowed.incoming && is_resolved(e) && target_key(e) == key)
            list.push_back(graph_edge_json(e, Traversed::Reverse));
        if (list.size() >= cap) break;
    }
    const size_t total = list.size();
    return json::dump({{"symbol", graph_node_json(start.symbol)},
                       {"direction", direction},
                       {"edges", std::move(list)},
                       {"total", total}});
}

Result<std::string> graph_path(const std::string& from, const std::string& to,
                               const std::optional<std::string>& project, const std::string& direction,
                               uint32_t max_depth) {
    auto start = BREK_TRY(common_start(from, project));
    const Symbol& f = start.symbol;
    // A path never crosses projects: the far end is looked for in F's project.
    const Symbol t = BREK_TRY(resolve_graph_symbol(start.symbols, to, std::string_view(f.project)));
    const auto allowed = BREK_TRY(parse_direction(direction));
    const auto edges = BREK_TRY(start.store.load_graph_edges(f.project));

    struct Step {
        std::string other;
        const CodeEdge* edge;
        Traversed traversed;
    };
    std::unordered_map<std::string, std::vector<Step>> adjacency;
    for (const auto& e : edges) {
        if (!is_resolved(e)) continue;
        if (allowed.outgoing) adjacency[source_key(e)].push_back({target_key(e), &e, Traversed::Forward});
        if (allowed.incoming) adjacency[target_key(e)].push_back({source_key(e), &e, Traversed::Reverse});
    }
    const uint32_t depth_limit = max_depth == 0 ? 1 : std::min<uint32_t>(max_depth, 8);
    const std::string from_key = f.stable_key(), to_key = t.stable_key();

    struct Parent {
        std::string key;
        const CodeEdge* edge;
        Traversed traversed;
    };
    std::unordered_map<std::string, Parent> parents;
    std::set<std::string> visited{from_key};
    std::deque<std::pair<std::string, uint32_t>> queue{{from_key, 0}};
    while (!queue.empty()) {
        auto [key, depth] = std::move(queue.front());
        queue.pop_front();
        if (depth >= depth_limit || key == to_key) continue;
        const auto it = adjacency.find(key);
        if (it == adjacency.end()) continue;
        for (const auto& step : it->second) {
            if (!visited.insert(step.other).second) continue;
            parents.emplace(step.other, Parent{key, step.edge, step.traversed});
            queue.emplace_back(step.other, depth + 1);
        }
    }
    if (!visited.contains(to_key))
        return json::dump({{"found", false},
                           {"project", f.project},
                           {"from", graph_node_json(f)},
                           {"to", graph_node_json(t)},
                           {"max_depth", depth_limit}});

    std::vector<std::string> nodes{to_key};
    nlohmann::json path_edges = nlohmann::json::array();
    std::string current = to_key;
    while (current != from_key) {
        const auto p = parents.find(current);
        if (p == parents.end()) break;
        path_edges.push_back(graph_edge_json(*p->second.edge, p->second.traversed));
        nodes.push_back(p->second.key);
        current = p->second.key;
    }
    std::reverse(nodes.begin(), nodes.end());
    std::reverse(path_edges.begin(), path_edges.end());
    std::unordered_map<std::string, const Symbol*> by_key;
    for (const auto& s : start.symbols) by_key[s.stable_key()] = &s;
    nlohmann::json node_list = nlohmann::json::array();
    for (const auto& key : nodes)
        if (const auto it = by_key.find(key); it != by_key.end()) node_list.push_back(graph_node_json(*it->second));
    const size_t hops = path_edges.size();
    return json::dump({{"found", true},
                       {"project", f.project},
                       {"hops", hops},
                       {"nodes", std::move(node_list)},
                       {"edges", std::move(path_edges)}});
}

Result<std::string> graph_impact(const std::string& symbol, const std::optional<std::string>& project,
                                 uint32_t max_depth, uint32_t limit) {
    auto start = BREK_TRY(common_start(symbol, project));
    const auto edges = BREK_TRY(start.store.load_graph_edges(start.symbol.project));
    std::unordered_map<std::string, std::vector<std::pair<std::string, const CodeEdge*>>> reverse;
    for (const auto& e : edges)
        if (is_resolved(e)) reverse[target_key(e)].emplace_back(source_key(e), &e);
    const uint32_t depth_limit = max_depth == 0 ? 1 : std::min<uint32_t>(max_depth, 6);
    const size_t cap = std::max<uint32_t>(limit, 1);

    const std::string key = start.symbol.stable_key();
    std::set<std::string> visited{key};
    std::deque<std::pair<std::string, uint32_t>> queue{{key, 0}};
    nlohmann::json affected = nlohmann::json::array();
    while (!queue.empty()) {
        auto [current, depth] = std::move(queue.front());
        queue.pop_front();
        if (depth >= depth_limit || affected.size() >= cap) continue;
        const auto it = reverse.find(current);
        if (it == reverse.end()) continue;
        for (const auto& [source, edge] : it->second) {
            if (!visited.insert(source).second) continue;
            affected.push_back(
                {{"key", source}, {"depth", depth + 1}, {"via", graph_edge_json(*edge, Traversed::Reverse)}});
            queue.emplace_back(source, depth + 1);
            if (affected.size() >= cap) break;
        }
    }
    const size_t total = affected.size();
    return json::dump({{"symbol", graph_node_json(start.symbol)},
                       {"max_depth", depth_limit},
                       {"affected", std::move(affected)},
                       {"total", total}});
}

}  // namespace brek::rune
