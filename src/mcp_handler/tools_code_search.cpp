// The code index as agents reach it: search by meaning (one question or a
// batch merged into one list), the reference graph, and the index's upkeep.
// Each action reads its arguments, applies defaults and bounds, and hands
// over to the code index, whose answer or error becomes the tool's answer.
// Its catalogue entry stands with the knowledge tools'.

#include "mcp_handler/tools.h"

#include "base/json.h"
#include "base/text.h"
#include "embed/embed.h"
#include "rune/cleanup.h"
#include "rune/graph.h"
#include "rune/indexing.h"
#include "rune/remote_folder.h"
#include "rune/search.h"
#include "rune/status.h"
#include "session_tools/machines.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <tuple>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;

std::optional<std::string> text_arg(const json& arguments, std::string_view key) {
    return brek::json::text_member(arguments, key);
}

// A whole JSON number only: 2.5 or "5" read as absent.
std::optional<int64_t> integer_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v->get<int64_t>();
    return v->get<int64_t>();
}

// A non-negative whole number bounded to lo..hi; anything else takes the default.
uint32_t bounded(const json& arguments, std::string_view key, uint32_t fallback, uint32_t lo, uint32_t hi) {
    const auto n = integer_arg(arguments, key);
    if (!n || *n < 0) return fallback;
    return static_cast<uint32_t>(std::clamp<int64_t>(*n, lo, hi));
}

// A blank project filter means every project, as an absent one does.
std::optional<std::string> project_arg(const json& arguments) {
    auto p = text_arg(arguments, "project");
    if (p && text::trim(*p).empty()) return std::nullopt;
    return p;
}

// The score as JSON: the shortest decimal that reads back as the same float,
// as the index writes its own hits (null when not finite).
json score_json(float score) {
    if (!std::isfinite(score)) return nullptr;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, score);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

Result<std::string> search(const json& arguments) {
    const size_t top_k = static_cast<size_t>(std::max<int64_t>(1, integer_arg(arguments, "top_k").value_or(10)));
    const auto project = project_arg(arguments);

    std::vector<std::string> queries;
    if (const json* list = brek::json::member(arguments, "queries"); list && list->is_array()) {
        for (const auto& q : *list)
            if (q.is_string())
                if (auto t = text::trim(q.get_ref<const std::string&>()); !t.empty()) queries.push_back(std::move(t));
        if (queries.empty()) return fail("'queries' is empty");
    } else if (auto q = text_arg(arguments, "query")) {
        queries.push_back(*q);
    } else {
        return fail("missing 'query' or 'queries' for search");
    }

    if (queries.size() == 1) {
        auto vector = embed::embed_text(queries.front());
        if (!vector) return fail(vector.error().message);
        return rune::search(*vector, top_k, project);
    }

    struct Merged {
        rune::SearchResult hit;
        std::vector<size_t> matched;
    };
    std::vector<Merged> merged;
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        auto vector = embed::embed_text(queries[qi]);
        if (!vector) return fail(vector.error().message);
        // Twice as many per query, so that merging still leaves top_k good hits.
        const size_t fetch = top_k > SIZE_MAX / 2 ? SIZE_MAX : top_k * 2;
        for (auto& hit : rune::search_results(*vector, fetch, project)) {
            auto same = std::find_if(merged.begin(), merged.end(), [&](const Merged& m) {
                return std::tie(m.hit.project, m.hit.file, m.hit.name, m.hit.line) ==
                       std::tie(hit.project, hit.file, hit.name, hit.line);
            });
            if (same == merged.end()) {
                merged.push_back({std::move(hit), {qi}});
                continue;
            }
            same->hit.score = std::max(same->hit.score, hit.score);
            if (std::find(same->matched.begin(), same->matched.end(), qi) == same->matched.end())
                same->matched.push_back(qi);
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [](const Merged& a, const Merged& b) {
        if (a.hit.score != b.hit.score) return a.hit.score > b.hit.score;
        return a.matched.size() > b.matched.size();
    });
    if (merged.size() > top_k) merged.resize(top_k);

    json hits = json::array();
    for (const auto& m : merged)
        hits.push_back({{"name", m.hit.name},
                        {"file", m.hit.file},
                        {"line", m.hit.line},
                        {"project", m.hit.project},
                        {"project_path", m.hit.project_path},
                        {"doc", m.hit.doc},
                        {"score", score_json(m.hit.score)},
                        {"matched_queries", m.matched}});
    const json answer = {{"hits", hits}, {"queries", queries}, {"total", merged.size()}};
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The folder without trailing slashes ("/src/app/" is the project folder "/src/app"), so one
// folder never becomes two projects; "/" stays itself.
std::string without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

// The folder's last component, or "unknown" when it has none or it is not UTF-8.
std::string folder_name(const std::string& folder) {
    const std::string name = std::filesystem::path(folder).filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/" || !text::is_valid_utf8(name)) return "unknown";
    return name;
}

Result<std::string> index_folder(const json& arguments) {
    const auto path = text_arg(arguments, "path");
    if (!path) return fail("missing 'path' for index_folder");
    const std::string folder = without_trailing_slashes(*path);
    const std::string name = text_arg(arguments, "name").value_or(folder_name(folder));
    const auto machine = BREK_TRY(session_tools::resolve_machine(arguments));
    const int32_t status = machine.is_local() ? rune::index_folder(folder, name)
                                              : rune::index_remote_folder(*machine.remote(), folder, name);
    if (status == 0)
        return fmt::format("Indexing '{}' started in background. Use 'status' action to check progress.", name);
    if (status == -2) return fail("Another index_folder operation is already in progress. Check 'status'.");
    return fail("Failed to start indexing: " + *path);
}

Result<std::string> tool_code_search(const json& arguments) {
    const auto action = text_arg(arguments, "action");
    if (!action) return fail("missing 'action'");
    const auto project = project_arg(arguments);
    const std::string direction = text_arg(arguments, "direction").value_or("both");
    if (*action == "search") return search(arguments);
    if (*action == "neighbors") {
        const auto symbol = text_arg(arguments, "symbol");
        if (!symbol) return fail("missing 'symbol' for neighbors");
        return rune::graph_neighbors(*symbol, project, direction, bounded(arguments, "limit", 50, 1, 200));
    }
    if (*action == "path") {
        const auto from = text_arg(arguments, "from");
        if (!from) return fail("missing 'from' for path");
        const auto to = text_arg(arguments, "to");
        if (!to) return fail("missing 'to' for path");
        return rune::graph_path(*from, *to, project, direction, bounded(arguments, "max_depth", 6, 1, 8));
    }
    if (*action == "impact") {
        const auto symbol = text_arg(arguments, "symbol");
        if (!symbol) return fail("missing 'symbol' for impact");
        return rune::graph_impact(*symbol, project, bounded(arguments, "max_depth", 2, 1, 6),
                                  bounded(arguments, "limit", 50, 1, 200));
    }
    if (*action == "reindex") {
        const int32_t n = rune::index_projects();
        if (n < 0) return fail("reindex failed");
        return fmt::format("Reindexed {} symbols.", n);
    }
    if (*action == "index_folder") return index_folder(arguments);
    if (*action == "status") return rune::index_status();
    if (*action == "cleanup") {
        // Deleting rows is the exception: only the JSON value false turns the dry run off.
        const json* dry = brek::json::member(arguments, "dry_run");
        return rune::cleanup(!(dry && dry->is_boolean() && !dry->get<bool>()));
    }
    return fail(fmt::format(
        "Unknown code_search action: {}. Use search, neighbors, path, impact, reindex, index_folder, status, or "
        "cleanup.",
        *action));
}

}  // namespace

void add_code_search_tools(ToolTable& table) {
    table.handler({"brek_code_search", "code_search"},
                  [](const CallContext&, const json& arguments) { return tool_code_search(arguments); });
}

}  // namespace brek::mcp_handler
