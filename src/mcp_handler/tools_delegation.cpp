// Handing work to new sessions: delegate. The caller is the session the tool
// server proved, or the fleet peer that relayed the call.

#include "delegation/delegation.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "session_tools/machines.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using schema::entry;
using schema::prop;
using schema::Required;
using schema::with_enum;

json goal_item() {
    json p = json::object();
    p["title"] = prop("string", "One line: the goal.");
    p["done_when"] = prop("string", "The check that proves it done.");
    p["depends_on"] = json{{"type", "array"}, {"items", {{"type", "integer"}}},
                           {"description", "Goal ids whose acceptance this goal needs."}};
    p["limits"] = prop("string", "Budget, time box, files not to touch.");
    p["report_every_min"] = prop("integer", "Minutes without a report before the goal counts as stale. Default 60.");
    p["tags"] = json{{"type", "array"},
                     {"items", {{"type", "string"}}},
                     {"description", "Short lowercase words (a-z, 0-9, -; up to 24 chars, at most 8), e.g. [\"voice\", "
                                     "\"ui\"]. Stored trimmed, lowercased and deduped; other words are dropped."}};
    return json{{"type", "object"}, {"properties", std::move(p)}, {"required", json::array({"title", "done_when"})}};
}

json delegate() {
    json p = json::object();
    p["session"] = prop("string", "Name for the NEW session being created — not your own session. Required: nothing "
                                  "can infer it.");
    p["task"] = prop("string", "The task/prompt to give the agent.");
    p["cwd"] = prop("string", "Working directory (project path) for the agent.");
    p["direct"] = with_enum(
        prop("string", "for Brek only: delegating into a project that has its own live Manager is the Manager's job "
                       "and is refused unless tagged (quick = a one-off under 30 min, user_named = the user asked for "
                       "it, emergency). The Manager gets a copy of the task."),
        {"quick", "user_named", "emergency"});
    p["why"] = prop("string", "With `direct`: one line on why Brek delegates here itself.");
    p["agent"] = with_enum(prop("string", "Agent type. Default: claude. 'openai' spawns the OpenAI-compatible harness "
                                          "worker (brek-agent) backed by `provider`."),
                           {"claude", "codex", "openai", "vareri", "agy"});
    p["provider"] = prop("string", "OPTIONAL. For agent:'openai' only — the configured provider name whose "
                                   "endpoint+model backs the worker. Required when agent='openai'.");
    p["machine_id"] = prop("string", "Target machine ID from config.json. OPTIONAL — omit to spawn on YOUR OWN machine "
                                     "(the one you're running on); that's almost always what you want, and `cwd` must "
                                     "exist on the target machine.");
    p["role"] = with_enum(prop("string", "Optional; defaults to engineer. Use manager only for project Manager "
                                         "succession. If the project already has a Manager, only that session may "
                                         "appoint a successor; include the project handover state in task."),
                          {"engineer", "manager"});
    p["from_session_id"] = prop("integer", "YOUR session_id. Optional — auto-filled from $BREK_SESSION_ID.");
    p["goals"] = json{{"type", "array"},
                      {"items", goal_item()},
                      {"description", "The numbered goals of this task, as ledger rows. Each becomes a goal id (G-<n>) "
                                      "owned by the new session and printed into its brief; the engineer reports "
                                      "against those ids and you accept them with `goals accept`. Use for every "
                                      "engineer brief."}};
    return entry(
        "delegate",
        "Spawn a new AI agent (Claude Code or Codex) with a task. Creates a session and launches the agent. You'll be "
        "notified when the agent starts.\n\nBEFORE delegating: (1) call search_sessions to check no suitable agent "
        "already exists for this work (avoid duplicates); (2) call search_projects and pass one of its `project_path` "
        "values as `cwd` — a guessed path is rejected. The response includes the new agent's `session_id` — that's its "
        "stable address; use it as converse's `to_session_id` to follow up (don't rely on the name).\n\nKEEP THE TASK "
        "PROMPT SHORT (a paragraph or two, ideally under ~1KB). Long task text pasted into the new agent's input often "
        "fails to submit cleanly. For larger briefs: write the full spec to a file in the target cwd (e.g. "
        "cwd/.brek-brief-<slug>.md) yourself first, then pass a short task like 'Read .brek-brief-<slug>.md and "
        "execute it.' The agent will open the file on its first turn.",
        std::move(p), Required::Listed, {"session", "task", "cwd"});
}

}  // namespace

void add_delegation_tools(ToolTable& table) {
    table.entry(6, delegate);
    table.handler({"brek_delegate", "delegate", "brek_start_session", "brek_delegate_codex", "brek_delegate_claude"},
                  [](const CallContext& call, const json& arguments) -> Result<std::string> {
                      const auto caller = proven_caller(call);
                      auto answer = delegation::tool_delegate(arguments, caller);
                      if (!answer) return answer;
                      return session_tools::with_machine_note(std::move(*answer), caller,
                                                              session_tools::delegate_machine(arguments, caller));
                  });
}

}  // namespace brek::mcp_handler
