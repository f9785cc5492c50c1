// The catalogue entries of what a project remembers: the key-and-category
// long-term memory, the Manager's handover, the layered project memory, the
// journal of typed beats and the goal ledger. Their handlers join the table
// from the files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;

constexpr const char* kYourMachine = "Your machine id. Default 'local'.";
constexpr const char* kFromSessionFallback =
    "Your tmux session name (fallback for resolving your project; tmux auto-detect is unreliable on the daemon — "
    "prefer from_session_id).";
constexpr const char* kReadProject =
    "For reads: another project to read — a project_name or project_path from search_projects. Omit for your own "
    "project. Writes always go to your own project.";

json ltm() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Memory action."), {"store", "query", "delete"});
    p["key"] = prop("string", "Memory key (for store and delete).");
    p["category"] = prop("string",
                         "Category: brain, contact, project, preference, or custom. Use 'all' with query to list "
                         "everything.");
    p["value"] = prop("string", "Memory content (for store).");
    return entry("ltm",
                 "Long-term memory: persist decisions, preferences, contacts, project status across sessions. Actions: "
                 "store (upsert by key+category), query (list by category or 'all'), delete (by key+category).",
                 std::move(p), Required::Listed, {"action"});
}

json handover() {
    json p = json::object();
    p["action"] = with_enum(
        prop("string",
             "Default: check. 'digest': the daily list of the user's decisions and facts that nobody wrote down "
             "(proposals only; you confirm by writing them). 'label': your verdict on one digest item (`turn`, "
             "`verdict` accept|reject, optional `memory_id`), kept to train the on-device head."),
        {"check", "brief", "digest", "label"});
    p["turn"] = prop("integer", "For 'label': the turn id from the digest.");
    p["verdict"] = with_enum(prop("string", "For 'label'."), {"accept", "reject"});
    p["memory_id"] = prop("integer", "For 'label' accept: the memory row you wrote.");
    p["since"] = prop("number", "Window start: unix seconds, or hours back when under 10000. Default: 24 hours back.");
    p["from_session_id"] = prop("integer", kYourSessionId);
    p["from_session"] = prop("string", "Your tmux session name (fallback).");
    p["from_machine"] = prop("string", kYourMachine);
    return entry(
        "handover",
        "The checked Manager handover (needs memory layers on, BREK_MEMORY_LAYERS). Read-only.\n\n"
        "'check': the handover checklist for your project, computed from the database for the window `since` (unix "
        "seconds or hours back; default your session's start): goals updated, replacements linked, work in flight "
        "owned, chapter written, waiting on the user, summary written (items 2, 3, 6 need the flagger and say so). "
        "Run it before you hand over; the failed items are the successor's debt.\n\n"
        "'brief': the pushed start brief for your successor (Brek: up to 5 KB with the user layer by the read rule; a "
        "project Manager: 2.5 KB with the user's work slice and availability), with the check's debt on top and the "
        "read calls to run. Put it as the first message of the successor's brief.",
        std::move(p), Required::Listed, {"action"});
}

json memory() {
    json p = json::object();
    p["action"] = with_enum(
        prop("string",
             "What to do. Default: list. 'backfill_tags': tag existing memory rows and journal beats once (only the "
             "empty tags column); dry_run defaults to true and prints counts per project. 'link' (Managers; memory "
             "layers on): decide a link between two rows: `older`, `newer`, `link_kind` "
             "replaces|answered_by|replaces_part (+ `part`, `of_parts`), `reject:true` to reject. 'split' "
             "(Managers): propose the parts of one fact under slot keys (`prefix`, or your own `parts`); `confirm` "
             "writes them and closes the fact that was split."),
        {"add", "search", "list", "forget", "get", "link", "split", "backfill_tags"});
    p["older"] = prop("integer", "For 'link': the older row id.");
    p["newer"] = prop("integer", "For 'link': the newer row id.");
    p["link_kind"] = with_enum(prop("string",
                                    "For 'link': replaces closes the older row; answered_by keeps both; replaces_part "
                                    "replaces one named `part`, and the older row closes once `of_parts` parts are "
                                    "replaced."),
                               {"replaces", "answered_by", "replaces_part"});
    p["part"] = prop("string", "For 'link' replaces_part: which part, e.g. \"English\".");
    p["of_parts"] = prop("integer", "For 'link' replaces_part: how many parts the older fact has.");
    p["reject"] = prop("boolean", "For 'link': true rejects the proposal (it is never proposed again).");
    p["origin"] = with_enum(prop("string",
                                 "For 'add' with memory layers: who the fact came from. Default manager_note for "
                                 "Managers, agent_result for engineers."),
                            {"user_said", "agent_result", "manager_note"});
    p["confirm"] = prop("boolean", "For 'split': true writes the parts and closes the original (Managers only).");
    p["prefix"] = prop("string", "For 'split': the slot-key prefix of the proposed parts (default decision or fact).");
    p["parts"] = array_of("object", "For 'split': your own parts instead of the proposal, each with key, title and body.");
    p["id"] = prop("integer", "For 'get': the memory's id (memory #<id>).");
    p["title"] = prop("string",
                      "For 'add': a short handle for the fact (also the upsert key). For 'forget': the exact title to "
                      "remove.");
    p["body"] = prop("string", "For 'add': the fact itself.");
    p["category"] = prop("string",
                         "For 'add', 'list' and 'forget': decision, roadblock, progress, next, context or memory "
                         "(default memory).");
    p["query"] = prop("string", "For 'search': natural-language query over this project's memory.");
    p["layer"] = with_enum(prop("string",
                                "For 'add': user (L1, the user's own facts; Brek's project only), project (L2), "
                                "decision (L3), fact (L4). For 'search'/'list': only this layer."),
                           {"user", "project", "decision", "fact"});
    p["key"] = prop("string",
                    "The slot key, e.g. travel:next, pref:report.style, plan:month, person:<name>, summary:<project>. "
                    "For 'add': a new fact on a live slot replaces the old one (kept as history). For 'search'/'list': "
                    "exact key, or a prefix ending in * (travel:*). system:<name> (Brek only) marks a fact that holds "
                    "for every project, e.g. where a key lives: every agent can read it and be hinted it.");
    p["kind"] = prop("string",
                     "For 'add': travel, plan, pref, habit, person, place, career, identity, rule, decision, fact, "
                     "health, legal or finance. Default: from the key, else the category.");
    p["valid_until"] = prop("string",
                            "For 'add': YYYY-MM-DD, when the fact stops holding. Travel and plans get one by default "
                            "(dates in the text + 1.5 days, else 14 / 30 days).");
    p["anchors"] = array_of("string",
                            "For 'add': 2-4 example situations, each one short sentence in an agent's own words, in "
                            "which another agent should be reminded of this fact (for 'the API key is in Brek "
                            "Passwords': \"I don't have an API key on this box\", \"I'll use the OpenRouter key "
                            "instead\"). Recall matches live messages against them and hints the fact (title and id "
                            "only). Re-adding replaces them.");
    p["candidate"] = prop("boolean",
                          "For 'add': true when the fact is a guess or an import the user has not confirmed. A "
                          "candidate never replaces a confirmed fact on the same key.");
    p["live"] = prop("boolean",
                     "For 'search'/'list': only facts in force now (default true). false also returns replaced and "
                     "expired facts.");
    p["tag"] = prop("string",
                    "For 'search': only rows that carry this tag (e.g. build-58) or have this topic (brek-app, "
                    "ml-models, servers, career, family, money, health). Rows get their goals' tags and rule tags when "
                    "written.");
    p["dry_run"] = prop("boolean", "For 'backfill_tags': true (default) only counts; false writes the tags.");
    p["top_k"] = prop("integer", "For 'search': max results (default 5).");
    p["project"] = prop("string", kReadProject);
    p["from_session_id"] = prop("integer",
                                "YOUR session_id — auto-filled from $BREK_SESSION_ID. The reliable way to resolve "
                                "which project owns the memory.");
    p["from_session"] = prop("string", kFromSessionFallback);
    p["from_machine"] = prop("string", kYourMachine);
    return entry(
        "memory",
        "The project's durable memory: record a fact once and any agent working this project may be hinted that it "
        "exists (one line: title and id, never the body) and can search it semantically. Use it whenever something is "
        "worth remembering beyond this turn: a decision and its why, a gotcha, how a part of the system works, who owns "
        "what, where things stand. Prefer this over leaving knowledge only in your transcript — write it here so it "
        "isn't lost.\n\n"
        "Scope is automatic: the memory belongs to the project of YOUR session (resolved from `from_session`). "
        "'search' and 'list' can read another project with `project`.\n\n"
        "'add': record a fact. Pass `title` (a short handle), `body` (the fact), and optional `category` (one of "
        "decision|roadblock|progress|next|context|memory; default 'memory'). Re-adding the same title updates it. Pass "
        "`key` (and `layer`) for a slotted fact: a new fact on the same key replaces the old one, which stays as "
        "history.\n"
        "'search': semantic search this project's memory — pass `query`. Facts in force rank first; replaced and "
        "expired ones are left out unless `live:false` or the question asks about the past. Filter with `layer` and "
        "`key` (travel:*).\n"
        "'list': list memories, optionally filtered by `category`, `layer`, `key`.\n"
        "'get': one memory by `id`, in any project (e.g. from a 'Related memory: … (memory #812, …)' hint).\n"
        "'forget': remove one memory of your project: `title` (exact) and `category` (default 'memory'). Use it when "
        "the user takes back something they told you.",
        std::move(p), Required::Listed, {"action"});
}

json journal() {
    json p = json::object();
    p["action"] = with_enum(prop("string",
                                 "What to do (default append). 'state' returns the derived project state: open goals, "
                                 "decisions in force, open incidents, latest chapter. 'get' returns one beat by `id` "
                                 "(journal #<id>), in any project."),
                            {"append", "list", "state", "get"});
    p["id"] = prop("integer", "For 'get': the beat's id (journal #<id>).");
    p["fields"] = prop("object",
                       "For 'append': the kind's fields. Required per tag: decision {chosen, why} (+ context, options, "
                       "revisit_when); shipped {what, verified: tests|live|none} (+ how_verified); incident {symptom, "
                       "status: open|fixed|watching} (+ cause, fix); pivot {from, to, why} (+ dropped); roadblock "
                       "{blocker, holder}; chapter (+ beat_ids); note and progress none.");
    p["goal_ids"] = array_of("integer", "For 'append': goal ids (G-<n>) this beat is about.");
    p["supersedes"] = prop("integer",
                           "For 'append': id of an older beat this one retires (a replaced decision, an incident now "
                           "fixed). Nothing is overwritten.");
    p["commits"] = prop("string", "For 'append': commit hashes, space separated.");
    p["headline"] = prop("string", "For 'append': one line — what happened. The only required field.");
    p["body"] = prop("string",
                     "For 'append': the story in your own words — decision, rationale, the turn. Freeform, any length, "
                     "optional.");
    p["tag"] = prop("string", "For 'append': decision, pivot, shipped, incident or note, for grouping (free-form allowed).");
    p["links"] = prop("string", "For 'append': optional URLs, one per line (commits, PRs, docs).");
    p["limit"] = prop("integer", "For 'list': max beats to show (default 20).");
    p["project"] = prop("string", kReadProject);
    p["from_session_id"] = prop("integer",
                                "YOUR session_id — auto-filled from $BREK_SESSION_ID. The reliable way to resolve "
                                "which project owns the journal and who authors the beat.");
    p["from_session"] = prop("string", kFromSessionFallback);
    p["from_machine"] = prop("string", kYourMachine);
    return entry(
        "journal",
        "The project's living journal — typed beats: the tag is the kind, and decision / shipped / incident / pivot / "
        "roadblock / chapter beats carry `fields` (see the fields param). Link beats to goals with goal_ids; retire an "
        "old beat with supersedes. Write a 'chapter' at each milestone: a short story naming the beats it covers.\n\n"
        "An append-only story of decisions, turns, twists and what shipped, in your own words; curated facts go to "
        "`memory`. Each entry is a durable beat: it is never overwritten. Write one whenever something worth "
        "remembering happens: a decision and its reason, a pivot, a roadblock, something shipped. Entries feed a live "
        "site the user opens in their browser and a summary tile in the dashboard.\n\n"
        "Scope is automatic: the beat belongs to the project of YOUR session (resolved from `from_session`); 'list' and "
        "'state' can read another project with `project`. Keep it human — a headline plus as much or as little story "
        "as the moment deserves.\n\n"
        "'append' (default): record a beat. Pass `headline` (required — one line, what happened) and optionally `body` "
        "(the story: what you decided, why, what turned — freeform, any length), `tag` "
        "(decision|pivot|shipped|incident|note — for grouping only), and `links` (URLs, one per line: commits, PRs).\n"
        "'list': show this project's recent beats, newest first.",
        std::move(p), Required::Listed, {});
}

json goals() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default: list."), {"list", "get", "add", "update", "accept", "plan", "stale"});
    p["id"] = json{{"type", json::array({"integer", "string"})}, {"description", "The goal's id: 12 or \"G-12\"."}};
    p["title"] = json{{"type", "string"}};
    p["done_when"] = json{{"type", "string"}};
    p["depends_on"] = json{{"type", "array"}, {"items", {{"type", "integer"}}}};
    p["limits"] = json{{"type", "string"}};
    p["report_every_min"] = json{{"type", "integer"}};
    p["owner_session_id"] = prop("integer", "Session that owns the goal.");
    p["tags"] = array_of("string",
                         "For 'add', 'update' and 'accept'. Short lowercase words (a-z, 0-9, -; up to 24 chars, at "
                         "most 8), e.g. [\"voice\",\"ui\"]. Stored trimmed, lowercased and deduped; other words are "
                         "dropped.");
    p["tags_mode"] = with_enum(prop("string", "For 'update': how `tags` combine with the goal's own. Default add."),
                               {"add", "replace", "remove"});
    p["goals"] = array_of("object", "For 'add': several goals at once, same fields as above.");
    p["status"] = with_enum(json{{"type", "string"}}, {"in_progress", "blocked", "reported_done", "dropped"});
    p["note"] = prop("string", "Evidence (reported_done), reason (blocked/dropped), or a note.");
    p["project_fit"] = prop("object",
                            "For Brek on 'add' of a new request: your rough estimate {hours, agents, machines, goals, "
                            "recurring, deadline_days, spend_usd, deploy}. Two or more of >2 h, >1 agent or Mac, >3 "
                            "goals, recurring or a deadline >1 day, >$5 or a deploy: the reply tells you to ask the "
                            "user whether it should be its own project.");
    p["project_decision"] = with_enum(prop("string",
                                           "For 'update': the user's answer to \"should this be a project, with its "
                                           "own Manager?\". Recorded on the goal as the tag project-<answer>."),
                                      {"yes", "no", "later"});
    p["include_closed"] = json{{"type", "boolean"}};
    p["project"] = prop("string", kReadProject);
    p["from_session_id"] = prop("integer", kYourSessionId);
    p["from_session"] = json{{"type", "string"}};
    p["from_machine"] = json{{"type", "string"}};
    return entry(
        "goals",
        "The project's goal ledger. Every goal has an id (G-<n>), an owner session, a 'done when' check and a status: "
        "open → in_progress → reported_done → accepted, plus blocked and dropped. The owner reports; only the "
        "project's Manager, the Manager above all projects, or the goal's creator when there is no Manager accepts, "
        "drops or reopens. 'get', 'update' and 'accept' act on the goal's own project, whichever project you are in. "
        "A converse report from the owner updates goals automatically: a G-<n> on a DONE line marks it reported_done "
        "(the line is the evidence), on a FAIL or NEED line marks it blocked.\n\n"
        "'list' (default): active goals of your project (include_closed:true for all). 'list', 'plan' and 'stale' read "
        "another project with `project`.\n"
        "'get': one goal and its history (`id`).\n"
        "'add': new goal(s) — `title` + `done_when` (+ `depends_on`, `limits`, `owner_session_id`, `tags`), or `goals` "
        "as an array. `delegate goals:[…]` does this for you.\n"
        "'update': set `status` (in_progress|blocked|reported_done|dropped) with `note` (evidence for reported_done, "
        "reason for blocked/dropped), `owner_session_id`, or `tags` (with `tags_mode` add|replace|remove, default "
        "add).\n"
        "'accept': Manager accepts a reported_done goal (`id`, optional `note`, optional `tags` to add).\n"
        "'plan': the derived PLAN — ready now, waiting on which goal, blocked, waiting for acceptance.\n"
        "'stale': active goals with no report within their interval.",
        std::move(p), Required::Listed, {});
}

}  // namespace

void add_memory_tools(ToolTable& table) {
    table.entry(26, ltm);
    table.entry(37, handover);
    table.entry(38, memory);
    table.entry(43, journal);
    table.entry(44, goals);
}

}  // namespace brek::mcp_handler
