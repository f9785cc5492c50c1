// The memory tool's frame: who calls and reads, which project an action works
// on, the write guard, the dispatch, and the actions forget, link, split and
// backfill_tags.

#include "memory_tool/memory_tool.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "knowledge_tools/knowledge_tools.h"
#include "mcp_handler/memory_ops.h"
#include "mcp_handler/context.h"
#include "memory_layers/keyed.h"
#include "memory_layers/split.h"
#include "project_memory/project_memory.h"
#include "record_tags/record_tags.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/callers.h"

#include <fmt/format.h>

namespace brek::memory_tool {

using json = nlohmann::json;

namespace {

constexpr std::string_view kWhat = "project memory";

// A positive or negative JSON integer; a fraction or a string counts as missing.
std::optional<int64_t> json_integer(const json& arguments, std::string_view key) {
    const auto* v = brek::json::member(arguments, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

bool json_true(const json& arguments, std::string_view key) {
    const auto* v = brek::json::member(arguments, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The caller is who the tool server proved; names the arguments claim
// (from_session, from_machine) never choose the project a call works on.
json without_claims(const json& arguments) {
    json out = arguments.is_object() ? arguments : json::object();
    out.erase("from_session");
    out.erase("from_machine");
    out.erase("from_session_id");
    return out;
}

Result<std::string> forget(const json& args, int64_t project_id, const std::string& project) {
    auto parsed = forget_args(args);
    if (!parsed) return fail(parsed.error());
    const auto& [category, title] = *parsed;
    const bool removed = BREK_TRY(project_memory::remove(project_id, category, title));
    if (removed) return fmt::format("Forgot [{}] {} in '{}'", category, title, project);
    return fmt::format("No memory [{}] '{}' in '{}'; nothing removed", category, title, project);
}

Result<std::string> link(const json& args, const session_tools::Caller& caller, const ReaderClass& reader,
                         int64_t caller_project) {
    if (!memory_layers::enabled())
        return fail("memory links need memory layers, which are off in this build (switch BREK_MEMORY_LAYERS)");
    if (reader.reader == memory_layers::Reader::Engineer)
        return fail("only a Manager or Brek decides memory links; send the proposal to your Manager");
    const auto older = json_integer(args, "older");
    if (!older) return fail("missing 'older' (row id)");
    const auto newer = json_integer(args, "newer");
    if (!newer) return fail("missing 'newer' (row id)");
    std::string kind = "replaces";
    if (const auto* v = brek::json::member(args, "link_kind"); v && v->is_string()) kind = v->get<std::string>();
    std::optional<std::string> part;
    if (const auto* v = brek::json::member(args, "part"); v && v->is_string()) part = v->get<std::string>();
    std::optional<int64_t> of_parts = json_integer(args, "of_parts");
    if (of_parts && *of_parts < 1) of_parts.reset();
    const bool accept = !json_true(args, "reject");

    const std::string table = internal::memory_table();
    const double now = now_seconds();
    auto rw = BREK_TRY(session_log::shared_rw());
    auto& conn = rw.conn();
    (void)memory_layers::migrate(conn, table);
    for (int64_t id : {*older, *newer}) {
        auto owner = conn.query_int(fmt::format("SELECT project_id FROM {} WHERE id = ?1", table), id);
        if (!owner || !*owner) return fail(fmt::format("no memory #{}", id));
        if (reader.reader == memory_layers::Reader::ProjectManager && **owner != caller_project)
            return fail(fmt::format("memory #{} belongs to another project; its Manager decides its links", id));
    }
    auto decided = memory_layers::decide_link(conn, table, *older, *newer, kind, part, now, of_parts, accept,
                                              caller.session_id);
    if (!decided) return fail(decided.error());
    if (const auto* p = std::get_if<memory_layers::Partial>(&*decided))
        return fmt::format("Linked: part '{}' of #{} is replaced by #{} ({} of {} parts); #{} stays live, ranked lower.",
                           text::trim(part.value_or("")), *older, *newer, p->parts,
                           p->of_parts ? std::to_string(*p->of_parts) : "?", *older);
    if (std::holds_alternative<memory_layers::Rejected>(*decided))
        return fmt::format("Rejected: #{} does not {} #{}. It will not be proposed again.", *newer, kind, *older);
    if (std::holds_alternative<memory_layers::Superseded>(*decided))
        return fmt::format("Linked: #{} is replaced by #{} and leaves search (kept as history).", *older, *newer);
    return fmt::format("Linked: #{} is answered by #{}; both stay in force.", *older, *newer);
}

std::vector<memory_layers::SplitPart> parts_arg(const json& value) {
    std::vector<memory_layers::SplitPart> out;
    for (const auto& element : value) {
        const auto key = brek::json::text_member(element, "key");
        const auto title = brek::json::text_member(element, "title");
        const auto body = brek::json::text_member(element, "body");
        if (key && title && body) out.push_back({*key, *title, *body});
    }
    return out;
}

Result<std::string> split(const json& args, const session_tools::Caller& caller, const ReaderClass& reader,
                          int64_t caller_project) {
    if (!memory_layers::enabled())
        return fail("memory split needs memory layers, which are off in this build (switch BREK_MEMORY_LAYERS)");
    const int64_t id = BREK_TRY(mcp_handler::row_id_arg(args));
    const std::string table = internal::memory_table();
    int64_t project_id = 0;
    std::string title, body, category;
    {
        auto ro = BREK_TRY(session_log::shared_ro());
        auto stmt = ro.prepare(fmt::format("SELECT project_id, title, body, category FROM {} WHERE id = ?1", table));
        if (!stmt || !stmt->bind(1, id)) return fail(fmt::format("no memory #{}", id));
        auto found = stmt->step();
        if (!found || !*found) return fail(fmt::format("no memory #{}", id));
        project_id = stmt->int64(0);
        title = stmt->text(1);
        body = stmt->text(2);
        category = stmt->text(3);
    }
    if (project_id != caller_project)
        return fail(fmt::format("memory #{} belongs to another project; its Manager splits it", id));
    std::string prefix = category == "decision" ? "decision" : "fact";
    if (const auto* v = brek::json::member(args, "prefix"); v && v->is_string()) prefix = v->get<std::string>();
    std::vector<memory_layers::SplitPart> parts;
    if (const auto* v = brek::json::member(args, "parts"); v && v->is_array()) parts = parts_arg(*v);
    else parts = memory_layers::split_proposal(title, body, prefix);

    if (json_true(args, "confirm")) {
        if (reader.reader == memory_layers::Reader::Engineer) return fail("only a Manager or Brek confirms a split");
        auto rw = BREK_TRY(session_log::shared_rw());
        (void)memory_layers::migrate(rw.conn(), table);
        auto ids = memory_layers::apply_split(rw.conn(), table, id, parts, caller.session_id, now_seconds());
        if (!ids) return fail(ids.error());
        std::string listed;
        for (int64_t n : *ids) listed += (listed.empty() ? "#" : ", #") + std::to_string(n);
        return fmt::format("Split #{} into {}; #{} is closed (kept as history). New rows get vectors on the next read.",
                           id, listed, id);
    }
    std::string out = fmt::format(
        "Proposed split of #{} into {} rows (nothing written; pass confirm:true to apply, or parts:[{{key,title,body}}] "
        "to edit):\n",
        id, parts.size());
    for (const auto& part : parts) out += fmt::format("- key:\"{}\" \u2014 {}\n", part.slot_key, part.body);
    return out;
}

Result<std::string> backfill_tags(const json& args, const ReaderClass& reader) {
    const auto* v = brek::json::member(args, "dry_run");
    const bool dry_run = !(v && v->is_boolean() && !v->get<bool>());
    if (!dry_run && reader.reader == memory_layers::Reader::Engineer)
        return fail("backfill_tags with dry_run:false is for a Manager (it writes tags on every project's rows). Run "
                    "the dry run, or ask your Manager.");
    const std::string table = internal::memory_table();
    std::vector<record_tags::TagCounts> counts;
    {
        auto rw = BREK_TRY(session_log::shared_rw());
        counts = BREK_TRY(record_tags::backfill_into(rw.conn(), table, dry_run));
    }
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (const auto& n : counts) {
        a += n.memory_tagged;
        b += n.memory_seen;
        c += n.beats_tagged;
        d += n.beats_seen;
    }
    const char* verb = dry_run ? "would get" : "got";
    std::string out = fmt::format("{}: memory {}/{} untagged rows {} tags, journal {}/{} beats {} tags ({} projects).",
                                  dry_run ? "Dry run, nothing written" : "Backfill done", a, b, verb, c, d, verb,
                                  counts.size());
    size_t shown = 0;
    for (const auto& n : counts) {
        if (n.memory_tagged + n.beats_tagged == 0) continue;
        if (shown++ == 40) break;
        out += fmt::format("\nP{}: memory {}/{}, beats {}/{}", n.project_id, n.memory_tagged, n.memory_seen,
                           n.beats_tagged, n.beats_seen);
    }
    return out;
}

}  // namespace

namespace internal {

std::string memory_table() {
    if (central_stream::enabled()) {
        central_stream::ensure_backfilled();  // the registry's older rows reach the stream's table first
        return "cs_project_memory";
    }
    return "project_memory";
}

std::string project_name(int64_t project_id, const std::string& fallback) {
    if (central_stream::enabled()) return central_stream::cs_project_name(project_id).value_or(fallback);
    // Without the stream the ids are the registry's, whose names the stream's table does not hold.
    if (auto ro = session_log::shared_ro())
        if (auto name = ro->query_text("SELECT project_name FROM projects WHERE id = ?1", project_id); name && *name)
            return **name;
    return fallback;
}

std::optional<std::string> trimmed(const json& arguments, std::string_view key) {
    const auto* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    auto t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::string reader_text(const ReaderClass& reader) {
    switch (reader.reader) {
        case memory_layers::Reader::TopManager: return "TopManager";
        case memory_layers::Reader::ProjectManager: return fmt::format("ProjectManager(project {})", reader.project_id);
        case memory_layers::Reader::Engineer: break;
    }
    return fmt::format("Engineer(project {})", reader.project_id);
}

}  // namespace internal

double now_seconds() { return std::max(0.0, time::unix_now()); }

int64_t user_project() { return project_memory::user_project_id().value_or(-1); }

ReaderClass memory_reader(const session_tools::Caller& caller) {
    if (!caller.session_id) return {};
    const int64_t id = *caller.session_id;
    if (session_log::is_manager_above_all(id)) return {memory_layers::Reader::TopManager, -1};
    auto row = session_log::load_session(id);
    if (!row || !*row) return {};
    const auto& r = **row;
    std::optional<int64_t> project;
    if (central_stream::enabled()) project = central_stream::cs_session_project_id(r.tmux_name, r.machine_id);
    else project = r.project_id;
    const int64_t p = project.value_or(-1);
    if (r.role == "manager" || r.role == "pm") return {memory_layers::Reader::ProjectManager, p};
    return {memory_layers::Reader::Engineer, p};
}

MemoryView MemoryView::from_args(const json& arguments, const session_tools::Caller& caller) {
    MemoryView view;
    view.reader = memory_reader(caller);
    view.layer = internal::trimmed(arguments, "layer");
    view.key = internal::trimmed(arguments, "key");
    view.user_project = memory_tool::user_project();
    view.now = now_seconds();
    if (const auto* v = brek::json::member(arguments, "live"); v && v->is_boolean()) view.live = v->get<bool>();
    return view;
}

std::expected<std::pair<std::string, std::string>, std::string> forget_args(const json& arguments) {
    auto title = internal::trimmed(arguments, "title");
    if (!title) return std::unexpected(std::string("missing 'title' \u2014 the exact title of the memory to forget"));
    return std::pair{internal::trimmed(arguments, "category").value_or("memory"), *title};
}

Result<std::string> tool_memory(const json& raw_arguments, const session_tools::Caller& caller) {
    const json args = without_claims(raw_arguments);
    std::string action = "list";
    if (const auto* v = brek::json::member(args, "action"); v && v->is_string()) action = v->get<std::string>();
    if (action == "get") return internal::action_get(args, caller);

    const bool write = action == "add" || action == "link" || action == "split" || action == "forget";
    int64_t project_id = 0;
    std::string project;
    if (write) {
        if (auto named = internal::trimmed(args, "project"))
            return fail(fmt::format("'{}' writes to your own project only \u2014 `project` ('{}') is for reading. To add "
                                    "to another project, ask an agent working there (converse).",
                                    action, *named));
        auto own = session_tools::resolve_caller_project(args, caller, kWhat);
        if (!own) return fail(own.error().message);
        project_id = own->project_id;
        project = internal::project_name(project_id, own->project_name);
    } else {
        auto read = session_tools::resolve_read_project(args, caller, kWhat);
        if (!read) return fail(read.error().message);
        project_id = read->first;
        project = internal::project_name(project_id, read->second);
    }

    if (action == "add") return internal::action_add(args, caller, memory_reader(caller), project_id, project);
    if (action == "forget") return forget(args, project_id, project);
    if (action == "link") return link(args, caller, memory_reader(caller), project_id);
    if (action == "split") return split(args, caller, memory_reader(caller), project_id);
    if (action == "backfill_tags") return backfill_tags(args, memory_reader(caller));
    if (action == "list") return internal::action_list(args, caller, project_id, project);
    if (action == "search") return internal::action_search(args, caller, project_id, project);
    return fail(fmt::format("unknown action '{}' (add|search|list|forget|get|link|split)", action));
}

Hook<RecallServices>& recall_services() {
    static Hook<RecallServices> slot;
    return slot;
}

Result<std::string> tool_memory_call(const mcp_handler::CallContext& call, const json& arguments) {
    return tool_memory(arguments, knowledge_tools::caller_of(call));
}

void install() { mcp_handler::MEMORY_TOOL.set(&tool_memory_call); }

}  // namespace brek::memory_tool
