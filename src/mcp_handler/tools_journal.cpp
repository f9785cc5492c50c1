// The journal tool in the tool table: its catalogue entry and the door to its
// handler, which the memory layer installs when it is linked.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

Hook<ToolHandler> JOURNAL_TOOL;

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;
using schema::with_enum;

json journal_entry() {
    json p = json::object();
    p["action"] = with_enum(
        prop("string",
             "'append' (default) records a beat; 'list' shows recent beats; 'state' returns the derived project state: "
             "open goals, decisions in force, open incidents, latest chapter. 'get' returns one beat by `id` (journal "
             "#<id>), in any project."),
        {"append", "list", "state", "get"});
    p["id"] = prop("integer", "For 'get': the beat's id (journal #<id>).");
    p["fields"] = prop("object",
                       "Required per tag: decision {chosen, why} (+ context, options, revisit_when); shipped {what, "
                       "verified: tests|live|none} (+ how_verified); incident {symptom, status: open|fixed|watching} (+ "
                       "cause, fix); pivot {from, to, why} (+ dropped); roadblock {blocker, holder}; chapter (+ beat_ids); "
                       "note and progress: none.");
    p["goal_ids"] = prop("array", "For 'append': goal ids (G-<n>) this beat is about.");
    p["goal_ids"]["items"] = json{{"type", "integer"}};
    p["supersedes"] = prop("integer",
                           "For 'append': id of an older beat this one retires (a replaced decision, an incident now "
                           "fixed). Nothing is overwritten.");
    p["commits"] = prop("string", "For 'append': commit hashes, space separated.");
    p["headline"] = prop("string", "For 'append': one line \u2014 what happened. The only required field.");
    p["body"] = prop("string",
                     "For 'append': the story in your own words \u2014 decision, rationale, the turn. Freeform, any "
                     "length, optional.");
    p["tag"] = prop("string", "For 'append': decision|pivot|shipped|incident|note (free-form allowed).");
    p["links"] = prop("string", "For 'append': optional URLs, one per line (commits, PRs, docs).");
    p["limit"] = prop("integer", "For 'list': max beats to show (default 20).");
    p["project"] = prop("string",
                        "Read another project: a project_name or project_path from search_projects. Writes always go to "
                        "your own project.");
    p["from_session_id"] = prop("integer",
                                "YOUR session_id \u2014 auto-filled from $BREK_SESSION_ID. The reliable way to resolve "
                                "which project owns the journal and who authors the beat.");
    p["from_session"] = prop("string",
                             "Your tmux session name (fallback for resolving your project; tmux auto-detect is unreliable "
                             "on the daemon \u2014 prefer from_session_id).");
    p["from_machine"] = prop("string", "Your machine id. Default 'local'.");
    return entry(
        "journal",
        "The project's living journal \u2014 typed beats: the tag is the kind, and decision / shipped / incident / pivot "
        "/ roadblock / chapter beats carry `fields` (see the fields param). Link beats to goals with goal_ids; retire an "
        "old beat with supersedes. Write a 'chapter' at each milestone: a short story naming the beats it covers. Each "
        "entry is a durable beat: it is never overwritten. Entries feed a live site the user opens in their browser and "
        "a summary tile in the dashboard. Scope is automatic: the beat belongs to the project of YOUR session (resolved "
        "from `from_session`); 'list' and 'state' can read another project with `project`. Keep it human \u2014 a "
        "headline plus as much or as little story as the moment deserves.\n"
        "'append' (default): record a beat. Pass `headline` (required \u2014 one line, what happened) and optionally "
        "`body` (the story: what you decided, why, what turned \u2014 freeform, any length), `tag` "
        "(decision|pivot|shipped|incident|note \u2014 for grouping only), and `links` (URLs, one per line: commits, "
        "PRs).\n"
        "'list': show this project's recent beats, newest first.",
        std::move(p), Required::Listed);
}

}  // namespace

void add_journal_tools(ToolTable& table) {
    table.entry(43, journal_entry);
    table.handler({"brek_journal", "journal"}, installed_handler(JOURNAL_TOOL, "journal: the journal is not part of this program"));
}

}  // namespace brek::mcp_handler
