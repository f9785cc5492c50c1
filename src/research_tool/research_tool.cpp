#include "research_tool/research_tool.h"

#include "base/json.h"
#include "base/text.h"
#include "mcp_handler/context.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/recall_notes.h"
#include "mcp_handler/tools.h"
#include "research/research.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brek::research_tool {
namespace {

using json = nlohmann::json;

std::optional<std::string> text_arg(const json& arguments, std::string_view key) {
    return brek::json::text_member(arguments, key);
}

// A blank project names none: no filter, and a saved entry without one.
std::optional<std::string> project_arg(const json& arguments) {
    auto p = text_arg(arguments, "project");
    if (p && text::trim(*p).empty()) return std::nullopt;
    return p;
}

// A whole number as given (a negative one too); 2.5 or "5" take the default.
int64_t top_k(const json& arguments, int64_t fallback) {
    const json* v = brek::json::member(arguments, "top_k");
    if (!v || !v->is_number_integer()) return fallback;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return INT64_MAX;
    return v->get<int64_t>();
}

std::string entries_json(const std::vector<research::ResearchEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) out.push_back(research::to_json(e));
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> save(const json& arguments) {
    const auto query = text_arg(arguments, "query");
    if (!query) return fail("missing 'query' for save");
    const auto content = text_arg(arguments, "content");
    if (!content) return fail("missing 'content' for save");
    const auto id = BREK_TRY(research::save(*query, *content, text_arg(arguments, "source").value_or("unknown"),
                                            project_arg(arguments), text_arg(arguments, "tags")));
    return fmt::format("Saved research entry #{}.", id);
}

Result<std::string> search(const json& arguments, std::optional<int64_t> caller) {
    const auto query = text_arg(arguments, "query");
    if (!query) return fail("missing 'query' for search");
    const int64_t limit = top_k(arguments, 10);
    const auto found = BREK_TRY(research::search(*query, limit, project_arg(arguments)));
    std::vector<int64_t> first;
    for (size_t i = 0; i < found.size() && i < 3; ++i) first.push_back(found[i].id);
    mcp_handler::note_search(caller, "research", first, found.empty() ? std::nullopt : found.front().score);
    if (!found.empty()) return entries_json(found);
    // Words may find what meaning missed, in any project.
    if (auto by_words = research::search_keyword_in(*query, limit, std::nullopt); by_words && !by_words->empty())
        return entries_json(*by_words);
    return std::string("No matching research found.");
}

Result<std::string> get(const json& arguments, std::optional<int64_t> caller) {
    const int64_t id = BREK_TRY(mcp_handler::row_id_arg(arguments));
    const auto entry = BREK_TRY(research::get(id));
    if (!entry) return fail(fmt::format("no research #{}", id));
    mcp_handler::note_agent_open(caller, "research", id);
    return research::to_json(*entry).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<std::string> tool_research(const json& arguments, std::optional<int64_t> caller) {
    const auto action = text_arg(arguments, "action");
    if (!action) return fail("missing 'action'");
    if (*action == "save") return save(arguments);
    if (*action == "search") return search(arguments, caller);
    if (*action == "list") return entries_json(BREK_TRY(research::list(project_arg(arguments), top_k(arguments, 20))));
    if (*action == "status") return research::stats();
    if (*action == "get") return get(arguments, caller);
    return fail(fmt::format("Unknown research action: {}. Use save, search, list, status, or get.", *action));
}

void install() {
    mcp_handler::RESEARCH_TOOL.set([](const mcp_handler::CallContext& call, const json& arguments) {
        return tool_research(arguments, mcp_handler::proven_caller(call).session_id);
    });
}

}  // namespace brek::research_tool
