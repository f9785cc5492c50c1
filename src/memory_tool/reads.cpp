// The read actions get, list and search, filtered by what the caller's
// reader class may see, and the one line format every read prints.

#include "memory_tool/memory_tool.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "embed/embed.h"
#include "knowledge_tools/knowledge_tools.h"
#include "mcp_handler/context.h"
#include "memory_layers/keyed.h"
#include "memory_layers/rank.h"
#include "project_memory/project_memory.h"
#include "project_repos/project_repos.h"
#include "record_tags/record_tags.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <set>

namespace brek::memory_tool {
namespace {

using json = nlohmann::json;
using memory_layers::Access;
constexpr std::string_view kLog = "brek_core::mcp_handler";
constexpr size_t kDim = 256;
// Stored vectors are little-endian floats, read here as they lie in SQLite's buffer.
static_assert(std::endian::native == std::endian::little);

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    float sum = 0;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

memory_layers::RowView view_of(const memory_layers::LayerRow& row) {
    return {row.layer, row.kind, row.sensitivity, row.project_id, row.slot_key};
}

// A JSON integer clamped to 1..20; anything else (fractions, text, huge values) gives 5.
size_t top_k_arg(const json& args) {
    const auto* v = brek::json::member(args, "top_k");
    if (!v || !v->is_number_integer()) return 5;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return 5;
    return size_t(std::clamp<int64_t>(v->get<int64_t>(), 1, 20));
}

void note_search(std::optional<int64_t> session, const std::vector<int64_t>& ids, float top) {
    if (auto services = recall_services().get(); services && services->note_search)
        services->note_search(session, 0, ids, top);
}

Result<std::string> list_plain(int64_t project_id, const std::optional<std::string>& category,
                               const std::string& project) {
    const auto rows = BREK_TRY(project_memory::query(project_id, category));
    if (rows.empty()) return fmt::format("(no memories yet in '{}')", project);
    std::string out;
    for (const auto& r : rows) out += fmt::format("[{}] #{} {} \u2014 {}\n", r.category, r.id, r.title, r.body);
    return out;
}

Result<std::string> search_plain(const json& args, const session_tools::Caller& caller, const std::vector<float>& query,
                                 int64_t project_id, const std::string& project) {
    std::vector<std::pair<float, project_memory::Candidate>> scored;
    {
        auto ro = BREK_TRY(session_log::shared_ro());
        for (int64_t p : project_repos::siblings_into(ro, project_id))
            for (auto& c : project_memory::candidates(ro, p)) {
                const float score = dot(query, c.embedding);
                scored.emplace_back(score, std::move(c));
            }
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (scored.empty()) return fmt::format("(no memories yet in '{}')", project);
    const size_t k = std::min(top_k_arg(args), scored.size());
    std::vector<int64_t> ids;
    for (size_t i = 0; i < std::min<size_t>(3, scored.size()); ++i) ids.push_back(scored[i].second.id);
    note_search(caller.session_id, ids, scored.front().first);
    std::string out;
    for (size_t i = 0; i < k; ++i) {
        const auto& c = scored[i].second;
        out += fmt::format("[{}] #{} {} \u2014 {} ({:.2f})\n", c.category, c.id, c.title, c.body, scored[i].first);
    }
    return out;
}

}  // namespace

std::string memory_line(const memory_layers::LayerRow& row, bool redacted, bool show_score, double now, float score) {
    using memory_layers::civil_date;
    const std::string slot = row.slot_key ? " {" + *row.slot_key + "}" : "";
    const std::string scored = show_score ? fmt::format(" ({:.2f})", score) : "";
    if (redacted)
        return fmt::format("[{}/{}] #{}{} unavailable {} to {}{} (details: ask Brek)\n", row.layer, row.kind, row.id, slot,
                           civil_date(row.valid_from), row.valid_until ? civil_date(*row.valid_until) : "open", scored);
    std::string status;
    if (row.valid_from <= now && !row.superseded_by) {
        if (!row.valid_until) status = "";
        else if (*row.valid_until > now) status = fmt::format(" (until {})", civil_date(*row.valid_until));
        else status = fmt::format(" (ended {})", civil_date(*row.valid_until));
    } else if (row.superseded_by) {
        status = fmt::format(" (replaced by #{})", *row.superseded_by);
    } else {
        status = fmt::format(" (ended {})", row.valid_until ? civil_date(*row.valid_until) : "");
    }
    return fmt::format("[{}] #{}{} {} \u2014 {}{}{}\n", row.category, row.id, slot, row.title, row.body, status, scored);
}

Result<std::vector<VisibleRow>> memory_visible_rows(const MemoryView& view, int64_t project_id, bool include_system,
                                                    const std::vector<float>* query_vector) {
    memory_layers_label_new();
    if (view.user_project >= 1 && view.user_project != project_id)
        memory_layers_sync_mirrors(view.user_project, view.user_project);
    memory_layers_sync_mirrors(project_id, view.user_project);
    const std::string table = internal::memory_table();
    auto ro = BREK_TRY(session_log::shared_ro());
    std::vector<VisibleRow> out;
    bool user_rows = false;
    auto keep = [&](memory_layers::LayerRow& row, std::span<const uint8_t> vector_bytes) {
        user_rows = user_rows || row.project_id == view.user_project;
        if (view.layer && row.layer != *view.layer) return;
        if (view.key && !memory_layers::slot_matches(row.slot_key, *view.key)) return;
        const auto access = memory_layers::tool_access(view.reader.reader, view.reader.project_id, view_of(row),
                                                       view.user_project);
        if (access != Access::Open && access != Access::AvailabilityOnly) return;
        VisibleRow visible{std::move(row), access == Access::AvailabilityOnly, std::nullopt};
        // Only vectors of exactly 256 floats take part (trailing bytes of a partial float are ignored).
        if (query_vector && vector_bytes.size() / 4 == kDim) {
            float v[kDim];
            std::memcpy(v, vector_bytes.data(), sizeof v);
            float sum = 0;
            for (size_t i = 0; i < kDim && i < query_vector->size(); ++i) sum += (*query_vector)[i] * v[i];
            visible.similarity = sum;
        }
        visible.row.embedding.reset();
        out.push_back(std::move(visible));
    };
    const auto projects = project_repos::siblings_into(ro, project_id);
    // Counted first through the project index, so thousands of rows are never moved while the list grows.
    size_t expected = 0;
    for (int64_t p : projects)
        if (auto n = ro.query_int(fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = ?1", table), p); n && *n)
            expected += size_t(std::max<int64_t>(0, **n));
    out.reserve(expected);
    for (int64_t p : projects) BREK_TRY_VOID(memory_layers::for_each_row(ro, table, p, keep));
    if (include_system && view.user_project >= 1 && !user_rows)
        for (auto& row : BREK_TRY(memory_layers::load_system_rows(ro, table, view.user_project, view.now))) {
            const auto floats = row.embedding.value_or(std::vector<float>{});
            keep(row, std::span(reinterpret_cast<const uint8_t*>(floats.data()), floats.size() * 4));
        }
    return out;
}

namespace internal {

Result<std::string> action_get(const json& args, const session_tools::Caller& caller) {
    const int64_t id = BREK_TRY(mcp_handler::row_id_arg(args));
    const auto row = BREK_TRY(project_memory::get(id));
    if (!row) return fail(fmt::format("no memory #{}", id));
    if (memory_layers::enabled()) {
        memory_layers_label_new();
        const auto reader = memory_reader(caller);
        const int64_t user = user_project();
        const std::string table = internal::memory_table();
        std::optional<memory_layers::LayerRow> layered;
        {
            auto ro = BREK_TRY(session_log::shared_ro());
            layered = BREK_TRY(memory_layers::load_row(ro, table, id));
        }
        if (layered) {
            const auto access = memory_layers::tool_access(reader.reader, reader.project_id, view_of(*layered), user);
            if (access == Access::AvailabilityOnly) return memory_line(*layered, true, false, now_seconds());
            if (access == Access::NotReadable)
                return fail(fmt::format("memory #{} is not readable from this session ({} class, {} layer)", id,
                                        layered->sensitivity, layered->layer));
            if (access == Access::Sensitive)
                log::info(kLog, "memory_layers: sensitive read #{} ({}) by session {} as {}", id, layered->sensitivity,
                          caller.session_id ? std::to_string(*caller.session_id) : "none", reader_text(reader));
        }
    }
    if (auto services = recall_services().get(); services && services->note_agent_open)
        services->note_agent_open(caller.session_id, 0, id);
    const double now = now_seconds();
    return fmt::format("memory #{} [{}] in '{}' (created {} ago, updated {} ago)\n{}\n\n{}", row->id, row->category,
                       project_name(row->project_id, fmt::format("project {}", row->project_id)), knowledge_tools::age_text(now - row->created_at),
                       knowledge_tools::age_text(now - row->updated_at), row->title, row->body);
}

Result<std::string> action_list(const json& args, const session_tools::Caller& caller, int64_t project_id,
                                const std::string& project) {
    const auto category = trimmed(args, "category");
    if (!memory_layers::enabled()) return list_plain(project_id, category, project);
    const auto view = MemoryView::from_args(args, caller);
    auto rows = BREK_TRY(memory_visible_rows(view, project_id, memory_layers::is_system_slot(view.key)));
    std::erase_if(rows, [&](const VisibleRow& v) {
        return (category && v.row.category != *category) || (view.live && !v.row.live(view.now));
    });
    std::stable_sort(rows.begin(), rows.end(), [](const VisibleRow& a, const VisibleRow& b) {
        if (a.row.category != b.row.category) return a.row.category < b.row.category;
        return a.row.valid_from > b.row.valid_from;
    });
    if (rows.empty()) return fmt::format("(no memories yet in '{}')", project);
    std::string out;
    for (const auto& v : rows) out += memory_line(v.row, v.redacted, false, view.now);
    return out;
}

Result<std::string> action_search(const json& args, const session_tools::Caller& caller, int64_t project_id,
                                  const std::string& project) {
    const auto query = trimmed(args, "query");
    if (!query) return fail("missing 'query'");
    const bool layered = memory_layers::enabled();
    auto vector = layered ? embed::embed_query(*query) : embed::embed_text(*query);
    if (!vector) return fail(vector.error().message);
    if (!layered) return search_plain(args, caller, *vector, project_id, project);
    return search_layered(args, caller, *vector, project_id, project);
}

}  // namespace internal

Result<std::string> search_layered(const json& args, const session_tools::Caller& caller,
                                   const std::vector<float>& query_vector, int64_t project_id,
                                   const std::string& project) {
    using internal::trimmed;
    const auto query = trimmed(args, "query");
    if (!query) return fail("missing 'query'");
    const std::vector<float>* vector = &query_vector;
    const auto view = MemoryView::from_args(args, caller);
    const bool history = !view.live || memory_layers::asks_history(*query);
    const auto visible = BREK_TRY(memory_visible_rows(view, project_id, true, vector));
    const std::string table = internal::memory_table();
    std::set<int64_t> partly;
    std::map<int64_t, std::vector<std::string>> tags;
    std::map<int64_t, std::string> topics;
    const auto tag = trimmed(args, "tag");
    const std::optional<std::string> tag_filter = tag ? std::optional(text::ascii_lower(*tag)) : std::nullopt;
    if (auto ro = session_log::shared_ro()) {
        partly = memory_layers::partly_replaced_ids(*ro);
        tags = record_tags::memory_tags(*ro, table);
        if (tag_filter)
            if (auto services = recall_services().get(); services && services->row_topics)
                topics = services->row_topics(*ro, table);
    }
    const bool tie_break = memory_layers::variant("BREK_MEMORY_KW_TIEBREAK");
    std::vector<std::vector<std::string>> stored;
    for (const auto& [id, list] : tags) stored.push_back(list);
    const auto query_tags = record_tags::query_tags(*query, stored);

    std::vector<memory_layers::RankRow> candidates;
    candidates.reserve(visible.size());
    for (const auto& v : visible) {
        const auto& row = v.row;
        if (!v.similarity) continue;  // no vector of 256 floats
        const auto row_tags = tags.find(row.id);
        const bool tagged = row_tags != tags.end() &&
                            std::find(row_tags->second.begin(), row_tags->second.end(), tag_filter.value_or("")) !=
                                row_tags->second.end();
        if (tag_filter && !tagged) {
            const auto topic = topics.find(row.id);
            if (topic == topics.end() || topic->second != *tag_filter) continue;
        }
        float boost = 0;
        if (row_tags != tags.end())
            for (const auto& t : row_tags->second)
                if (std::find(query_tags.begin(), query_tags.end(), t) != query_tags.end()) boost = 0.06f;
        const float penalty = memory_layers::system_row_offset(row.project_id, row.slot_key, project_id, view.user_project);
        const float keyword = tie_break ? 0.03f * memory_layers::keyword_overlap(*query, row.title + "\n" + row.body) : 0;
        memory_layers::RankRow r;
        r.id = row.id;
        r.project_id = row.project_id;
        r.valid_from = row.valid_from;
        r.valid_until = row.valid_until;
        r.superseded_by = row.superseded_by;
        r.kind = row.kind;
        r.status = partly.contains(row.id) ? "partly_replaced" : row.status;
        r.similarity = *v.similarity;
        r.bonus = boost - penalty + keyword;
        candidates.push_back(std::move(r));  // the texts stay with the visible row, looked up for the lines shown
    }
    const size_t k = top_k_arg(args);
    const auto ranked = memory_layers::rank(std::move(candidates), memory_layers::query_intents(*query), history,
                                            view.now, std::max<size_t>(k, 3));
    std::string shipped;
    if (memory_layers::asks_shipped(*query))
        if (auto ro = session_log::shared_ro())
            if (auto block = memory_layers::shipped_view(*ro, 10, view.now)) shipped = *block;
    if (ranked.empty()) return shipped.empty() ? fmt::format("(no memories yet in '{}')", project) : shipped;

    std::vector<int64_t> ids;
    for (size_t i = 0; i < std::min<size_t>(3, ranked.size()); ++i) ids.push_back(ranked[i].second.id);
    note_search(caller.session_id, ids, ranked.front().first);
    std::string out = shipped;
    for (size_t i = 0; i < std::min(k, ranked.size()); ++i) {
        const auto v = std::find_if(visible.begin(), visible.end(),
                                    [&](const VisibleRow& r) { return r.row.id == ranked[i].second.id; });
        out += memory_line(v->row, v->redacted, true, view.now, ranked[i].first);
    }
    return out;
}

}  // namespace brek::memory_tool
