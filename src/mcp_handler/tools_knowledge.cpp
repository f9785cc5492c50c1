// The catalogue entries of knowledge outside an agent's context and models
// that run on this computer: the code index, the research cache, the small
// on-device investigator and the local model server. Their handlers join the
// table from the files that build them.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using namespace schema;

json code_search() {
    json p = json::object();
    p["action"] = with_enum(
        prop("string",
             "Code intelligence action. cleanup drops index rows of files a pass now leaves out (data folders, package "
             "caches, copies, files over 1 MB, git-ignored paths); a dry run unless dry_run:false, and it reports rows "
             "per project and per excluded folder."),
        {"search", "neighbors", "path", "impact", "reindex", "index_folder", "status", "cleanup"});
    p["dry_run"] = prop("boolean",
                        "For 'cleanup': true (default) only reports; false deletes the rows, vacuums the index and "
                        "rebuilds the vector sidecar.");
    p["path"] = prop("string", "Folder to index (for index_folder).");
    p["name"] = prop("string", "Project name for the folder (for index_folder; defaults to the folder's name).");
    p["machine_id"] = prop("string",
                           "Machine to index over SSH (for index_folder). Omit or 'host' for the Mac running Brek "
                           "Terminal.");
    p["query"] = prop("string", "Natural-language query (for search). Use this for a single question.");
    p["queries"] = array_of("string",
                            "A batch of natural-language queries (for search). Results are merged and deduped across "
                            "queries; each hit carries `matched_queries: [indices]`. Prefer this over N sequential "
                            "`query` calls when you have a cluster of related questions.");
    p["top_k"] = prop("integer", "Max results (for search; default 10).");
    p["project"] = prop("string", "Filter or scope results to a project name.");
    p["symbol"] = prop("string", "Symbol name or stable key (for neighbors/impact).");
    p["from"] = prop("string", "Start symbol name or stable key (for path).");
    p["to"] = prop("string", "Destination symbol name or stable key (for path).");
    p["direction"] = with_enum(prop("string", "Traversal direction. neighbors/path default to both."),
                               {"outgoing", "incoming", "both"});
    p["max_depth"] = prop("integer", "Traversal depth bound. path default 6 (max 8); impact default 2 (max 6).");
    p["limit"] = prop("integer", "Maximum edges or affected symbols returned (default 50).");
    return entry("code_search",
                 "Native semantic and structural code intelligence across every indexed project and supported "
                 "language. Actions: search (semantic symbols), neighbors (direct typed relationships), path (bounded "
                 "shortest path), impact (reverse dependency/blast radius), reindex, index_folder, status, and cleanup "
                 "(drop rows of excluded data/cache folders; dry run by default). Structural answers cite source lines "
                 "and label target resolution as exact, inferred, ambiguous, or unresolved. Batch semantic search "
                 "accepts `queries: [...]` and dedupes results.",
                 std::move(p), Required::Listed, {"action"});
}

json research() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Action to perform."), {"save", "search", "list", "status", "get"});
    p["id"] = prop("integer", "For 'get': the research entry id (research #<id>).");
    p["from_session_id"] = prop("integer",
                                "YOUR session_id — auto-filled from $BREK_SESSION_ID. Lets Brek count a get of a "
                                "hinted entry.");
    p["query"] = prop("string", "The research question or search query (for save and search).");
    p["content"] = prop("string", "The research findings to save (for save).");
    p["source"] = prop("string",
                       "Where the research came from, e.g. web_search, docs, code_exploration, conversation (for save; "
                       "default unknown).");
    p["project"] = prop("string", "Project name to associate with, or to filter by (optional).");
    p["tags"] = prop("string", "Comma-separated tags (optional, for save).");
    p["top_k"] = prop("integer", "Max results (default 10, for 'search' and 'list').");
    return entry("research",
                 "Persistent research cache with semantic search. Before doing web searches or doc lookups, check here "
                 "first — past research is saved and searchable by intent. Actions: save (store research findings), "
                 "search (semantic query over past research), list (recent entries), status (cache stats), get (one "
                 "entry by `id`, e.g. from a 'Related research: … (research #127, …)' hint).",
                 std::move(p), Required::Listed, {"action"});
}

json subagent() {
    json p = json::object();
    p["goal"] = prop("string", "What to find out. Be specific and bounded — one investigation, not a broad task.");
    p["project"] = prop("string",
                        "REQUIRED. Name of the indexed project to confine the worker to. The worker's searches and file "
                        "reads are all pinned to this repo; it cannot stray to others.");
    p["scratchpad"] = prop("string", "Optional seed notes / sub-goals for the worker to start from.");
    p["max_steps"] = prop("integer", "Max tool calls the worker may make (default 6, max 10).");
    return entry("subagent",
                 "Delegate a bounded code-investigation task to a small on-device worker model (LFM2-2.6B), scoped to "
                 "ONE indexed repo. Give it a clear GOAL and the target `project` (required — get a name from "
                 "search_projects/code_search); it autonomously runs code_search / read_file / list_files CONFINED to "
                 "that repo, saves findings to a scratchpad, and returns it pre-digested. Use it for narrow lookups "
                 "(e.g. 'find where parse_config is defined and summarize its call sites') to get a short summary back "
                 "instead of raw output. The worker cannot choose or leave the repo (you pin it), and it "
                 "investigates/summarizes only; it does NOT write code.",
                 std::move(p), Required::Listed, {"goal", "project"});
}

json mlx_server() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "What to do. Default: status."), {"start", "swap", "status", "stop", "models"});
    p["model"] = prop("string",
                      "For start/swap: a known model name as 'models' lists them (e.g. \"Qwen3-4B-4bit\"), or an "
                      "absolute path to an MLX model folder (one holding config.json). Call action:'models' to see "
                      "what's available.");
    return entry(
        "mlx_server",
        "Run a single local MLX model server — started like the coding agents (Claude, Codex), but a native "
        "OpenAI-compatible model server. Start ONE server, then swap any MLX model into it and generate. The server "
        "runs in its own managed pane (isolated process), holds ONE model at a time, and releases it on swap/stop ('we "
        "don't keep the model, we just connect it'). Its endpoint is OpenAI-compatible: "
        "http://127.0.0.1:<port>/v1/chat/completions.\n\n"
        "'start' (default model = first available): launch the server on a free port; optional `model` (a known name "
        "or an absolute MLX dir path) loads it eagerly. Idempotent — if already running, swaps to `model` (if given) "
        "and reports.\n"
        "'swap': load a different `model` into the running server (releases the old one).\n"
        "'status': report the running server's port, current model, and endpoint.\n"
        "'stop': kill the server (releases the model).\n"
        "'models': list the Phase-1 model shortlist present on disk.",
        std::move(p), Required::Listed, {});
}

}  // namespace

void add_knowledge_tools(ToolTable& table) {
    table.entry(27, code_search);
    table.entry(28, research);
    table.entry(29, subagent);
    table.entry(47, mlx_server);
}

}  // namespace brek::mcp_handler
