// The journal tool: beats appended to the caller's own project, the latest
// beats and the derived state of any project, and one beat by its id.

#include "knowledge_tools/knowledge_tools.h"

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "journal/journal.h"
#include "journal/state.h"
#include "mcp_handler/context.h"
#include "session_log/db.h"
#include "session_tools/callers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brek::knowledge_tools {

std::string age_text(double seconds) {
    const double s = std::max(0.0, seconds);
    if (s < 3600) return fmt::format("{} min", std::max<int64_t>(1, static_cast<int64_t>(s / 60)));
    if (s < 86400) return fmt::format("{} h", static_cast<int64_t>(s / 3600));
    return fmt::format("{} d", static_cast<int64_t>(s / 86400));
}

namespace {

using json = nlohmann::json;

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

size_t limit_arg(const json& args) {
    const auto* v = brek::json::member(args, "limit");
    if (!v || !v->is_number_integer()) return 20;
    // Too large for a signed 64-bit value: the default, as for anything unreadable.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return 20;
    return static_cast<size_t>(std::clamp<int64_t>(v->get<int64_t>(), 1, 200));
}

Result<std::string> get_beat(const json& args) {
    const int64_t id = BREK_TRY(mcp_handler::row_id_arg(args));
    auto conn = BREK_TRY(session_log::shared_ro());
    auto beat = BREK_TRY(journal::get_into(conn, id));
    if (!beat) return fail(fmt::format("no journal beat #{}", id));
    const auto later = BREK_TRY(journal::superseded_by_into(conn, id));
    const auto project = central_stream::cs_project_name(beat->project_id).value_or(fmt::format("project {}", beat->project_id));
    const std::string by = beat->author ? ", by " + *beat->author : std::string();
    std::string out = fmt::format("journal #{} [{}] in '{}' ({} ago{})\n{}", beat->id, beat->tag.value_or("note"), project,
                                  age_text(time::unix_now() - beat->created_at), by, beat->headline);
    if (!blank(beat->body)) out += "\n\n" + *beat->body;
    if (beat->fields) out += "\n\nfields: " + *beat->fields;
    if (!blank(beat->links)) out += "\nlinks: " + *beat->links;
    if (beat->supersedes) out += fmt::format("\nretires beat #{}", *beat->supersedes);
    if (later) out += fmt::format("\nretired by beat #{}", *later);
    return out;
}

Result<std::string> append_beat(const json& args, const session_tools::Caller& caller) {
    if (auto project = brek::json::text_member(args, "project"); !blank(project))
        return fail(fmt::format(
            "'append' writes to your own project only \u2014 `project` ('{}') is for reading. To add to another project, "
            "ask an agent working there (converse).",
            text::trim(*project)));
    const auto own = BREK_TRY(session_tools::resolve_caller_project(args, caller, "the journal"));
    const auto headline = brek::json::text_member(args, "headline");
    if (blank(headline)) return fail("missing 'headline' \u2014 one line on what happened");
    journal::Extra extra;
    if (const auto* f = brek::json::member(args, "fields"); f && !f->is_null()) extra.fields = *f;
    extra.goal_ids = id_list(brek::json::member(args, "goal_ids"));
    extra.session_id = caller.session_id;
    extra.supersedes = mcp_handler::optional_id(args, "supersedes");
    extra.commits = brek::json::text_member(args, "commits");
    const auto tag = brek::json::text_member(args, "tag");
    const auto id = BREK_TRY(journal::append_typed(own.project_id, fmt::format("{}:{}", own.session, own.machine),
                                                   text::trim(*headline), brek::json::text_member(args, "body"), tag,
                                                   brek::json::text_member(args, "links"), extra));
    const std::string tag_part = blank(tag) ? std::string() : " [" + text::trim(*tag) + "]";
    return fmt::format("Journaled beat #{}{} in '{}': {}", id, tag_part, own.project_name, text::trim(*headline));
}

}  // namespace

Result<std::string> tool_journal(const json& args, const session_tools::Caller& caller) {
    const std::string action = brek::json::text_member(args, "action").value_or("append");
    if (action == "get") return get_beat(args);
    if (action == "append") return append_beat(args, caller);
    const auto [project_id, name] = BREK_TRY(session_tools::resolve_read_project(args, caller, "the journal"));
    if (action == "state") {
        const auto s = BREK_TRY(journal::project_state(project_id));
        std::string out = fmt::format("STATE of '{}'\nGOALS ({})\n", name, s.goals.size());
        for (const auto& g : s.goals) out += "  " + goals::line(g) + "\n";
        out += fmt::format("DECISIONS IN FORCE ({})\n", s.decisions.size());
        for (const auto& e : s.decisions) out += fmt::format("  #{} {}\n", e.id, e.headline);
        out += fmt::format("OPEN INCIDENTS ({})\n", s.open_incidents.size());
        for (const auto& e : s.open_incidents) out += fmt::format("  #{} {}\n", e.id, e.headline);
        if (s.latest_chapter) out += fmt::format("LATEST CHAPTER #{} {}\n", s.latest_chapter->id, s.latest_chapter->headline);
        else out += "LATEST CHAPTER none \u2014 write one with tag:'chapter'\n";
        return out;
    }
    if (action == "list") {
        const auto beats = BREK_TRY(journal::list(project_id, limit_arg(args)));
        if (beats.empty()) return fmt::format("(no journal beats yet in '{}')", name);
        std::string out;
        for (const auto& b : beats) {
            out += fmt::format("#{} {}{}\n", b.id, b.tag ? "[" + *b.tag + "] " : std::string(), b.headline);
            if (b.body) out += "    " + *b.body + "\n";
        }
        return out;
    }
    return fail(fmt::format("unknown action '{}' (append|list|state|get)", action));
}

session_tools::Caller caller_of(const mcp_handler::CallContext& call) {
    session_tools::Caller c;
    if (call.proven() && call.caller_id() && *call.caller_id() >= 1) c.session_id = call.caller_id();
    if (!call.proven() && call.relayed()) c.origin_machine = std::string(call.origin_machine());
    return c;
}

void install() {
    mcp_handler::GOALS_TOOL.set([](const mcp_handler::CallContext& call, const json& args) {
        return tool_goals(args, caller_of(call));
    });
    mcp_handler::JOURNAL_TOOL.set([](const mcp_handler::CallContext& call, const json& args) {
        return tool_journal(args, caller_of(call));
    });
}

namespace {

// Wherever the ledger and the journal are linked, the tool server reaches them.
[[maybe_unused]] const bool s_installed = [] {
    install();
    return true;
}();

}  // namespace

}  // namespace brek::knowledge_tools
