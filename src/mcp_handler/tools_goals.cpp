// The goals tool in the tool table: its catalogue entry and the door to its
// handler. The ledger lives in the memory layer above the tool server, which
// installs the handler when it is linked; without it the call is refused.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

Hook<ToolHandler> GOALS_TOOL;

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;
using schema::with_enum;

constexpr const char* kReadOther =
    "Read another project: a project_name or project_path from search_projects. Writes always go to your own project.";

json goals_entry() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."), {"list", "get", "add", "update", "accept", "plan", "stale"});
    json id = json::object();
    id["type"] = json::array({"integer", "string"});
    id["description"] = "The goal's id: 12, or the same id written G-12.";
    p["id"] = id;
    p["title"] = prop("string");
    p["done_when"] = prop("string");
    p["depends_on"] = prop("array");
    p["depends_on"]["items"] = json{{"type", "integer"}};
    p["limits"] = prop("string");
    p["report_every_min"] = prop("integer");
    p["owner_session_id"] = prop("integer", "Session that owns the goal.");
    p["tags"] = prop("array",
                     "For 'add', 'update' and 'accept'. Lowercase a-z, 0-9 and -, up to 24 characters each, at most 8 "
                     "(e.g. voice, ui). Stored trimmed, lowercased and deduped; other words are dropped.");
    p["tags"]["items"] = json{{"type", "string"}};
    p["tags_mode"] = with_enum(prop("string", "For 'update': how `tags` combine with the goal's own. Default add."),
                               {"add", "replace", "remove"});
    p["goals"] = prop("array", "For 'add': several goals at once, same fields as above.");
    p["goals"]["items"] = json{{"type", "object"}};
    p["status"] = with_enum(prop("string"), {"in_progress", "blocked", "reported_done", "dropped"});
    p["note"] = prop("string", "Evidence (reported_done), reason (blocked/dropped), or a note.");
    p["project_fit"] = prop(
        "object",
        "For Brek on 'add' of a new request: your rough estimate {hours, agents, machines, goals, recurring, deadline_days, "
        "spend_usd, deploy}. Two or more of >2 h, >1 agent or Mac, >3 goals, recurring or a deadline >1 day, >$5 or a "
        "deploy: the reply tells you to ask the user whether it should be its own project.");
    p["project_decision"] = with_enum(
        prop("string",
             "For 'update': the user's answer to \"should this be a project, with its own Manager?\". Recorded on the "
             "goal as the tag project-<answer>."),
        {"yes", "no", "later"});
    p["include_closed"] = prop("boolean");
    p["project"] = prop("string", kReadOther);
    p["from_session_id"] = prop("integer");
    p["from_session"] = prop("string");
    p["from_machine"] = prop("string");
    return entry(
        "goals",
        "The project's goal ledger. Every goal has an id (G-<n>), an owner session, a 'done when' check and a status: "
        "open \u2192 in_progress \u2192 reported_done \u2192 accepted, plus blocked and dropped. The owner reports; only the "
        "project's Manager, the Manager above all projects, or the goal's creator when there is no Manager accepts, drops "
        "or reopens. 'get', 'update' and 'accept' act on the goal's own project, whichever project you are in. A converse "
        "report from the owner updates goals automatically: a G-<n> on a DONE line marks it reported_done (the line is the "
        "evidence), on a FAIL or NEED line marks it blocked.\n"
        "'list' (default): active goals of your project (include_closed:true for all). 'list', 'plan' and 'stale' read "
        "another project with `project`.\n"
        "'get': one goal and its history (`id`).\n"
        "'add': new goal(s) \u2014 `title` + `done_when` (+ `depends_on`, `limits`, `owner_session_id`, `tags`), or `goals` "
        "as an array. `delegate goals:[\u2026]` does this for you.\n"
        "'update': set `status` (in_progress|blocked|reported_done|dropped) with `note` (evidence for reported_done, reason "
        "for blocked/dropped), `owner_session_id`, or `tags` (with `tags_mode` add|replace|remove, default add).\n"
        "'accept': Manager accepts a reported_done goal (`id`, optional `note`, optional `tags` to add).\n"
        "'plan': the derived PLAN \u2014 ready now, waiting on which goal, blocked, waiting for acceptance.\n"
        "'stale': active goals with no report within their interval.",
        std::move(p), Required::Listed);
}

}  // namespace

void add_goals_tools(ToolTable& table) {
    table.entry(44, goals_entry);
    table.handler({"brek_goals", "goals"}, installed_handler(GOALS_TOOL, "goals: the goal ledger is not part of this program"));
}

}  // namespace brek::mcp_handler
