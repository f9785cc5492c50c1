#pragma once
// The memory tool of the tool server: the agents' door to the layered
// project memory. Who reads (the reader class comes from the session the
// tool server proved, never from an id in the arguments), which project an
// action works on, the guard on writes, the actions and the wording of every
// answer; the upkeep that labels rows and mirrors outside facts before reads.
// Storage, slot, access and ranking rules live in memory_layers.

#include "base/error.h"
#include "base/hook.h"
#include "base/sqlite.h"
#include "memory_layers/access.h"
#include "memory_layers/memory_layers.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brek::mcp_handler {
class CallContext;
}

namespace brek::memory_tool {

// A reader class with its project (-1 when unknown).
struct ReaderClass {
    memory_layers::Reader reader = memory_layers::Reader::Engineer;
    int64_t project_id = -1;
    bool operator==(const ReaderClass&) const = default;
};

// What the read actions share.
struct MemoryView {
    ReaderClass reader;
    std::optional<std::string> layer;
    std::optional<std::string> key;
    int64_t user_project = -1;
    double now = 0;
    bool live = true;

    static MemoryView from_args(const nlohmann::json& arguments, const session_tools::Caller& caller);
};

struct VisibleRow {
    memory_layers::LayerRow row;
    bool redacted = false;
    // With a query vector: the row's similarity, when it has a vector of 256 floats (then dropped).
    std::optional<float> similarity;
};

// The recall ledger, replacement hints and topics live above or beside this
// tool; their modules fill these slots where they are linked. An empty slot
// leaves the ledger unwritten, the note empty and the topics unknown.
struct RecallServices {
    // (calling session, store 0 = memory, ids of the first results, top score)
    std::function<void(std::optional<int64_t>, int, const std::vector<int64_t>&, float)> note_search;
    // (calling session, store 0 = memory, row id)
    std::function<void(std::optional<int64_t>, int, int64_t)> note_agent_open;
    // The note naming older rows a new row may replace: (connection, table, row id, projects, project id, now).
    // It runs while the shared read-write connection is held, so it works on the connection it is given.
    std::function<std::string(sql::Connection&, const std::string&, int64_t, const std::vector<int64_t>&, int64_t, double)>
        replacement_note;
    // Each row's topic: (connection, table) → id to topic.
    std::function<std::map<int64_t, std::string>(sql::Connection&, const std::string&)> row_topics;
};
Hook<RecallServices>& recall_services();

// The tool, for the caller the tool server proved.
Result<std::string> tool_memory(const nlohmann::json& arguments, const session_tools::Caller& caller);
Result<std::string> tool_memory_call(const mcp_handler::CallContext& call, const nlohmann::json& arguments);

ReaderClass memory_reader(const session_tools::Caller& caller);
// The project of the top Manager's home folder, -1 when none.
int64_t user_project();
double now_seconds();

// The argument readers of the frame.
std::expected<std::pair<std::string, std::string>, std::string> forget_args(const nlohmann::json& arguments);

// One row as agents read it, ending in a line feed.
std::string memory_line(const memory_layers::LayerRow& row, bool redacted, bool show_score, double now, float score = 0);
// The layered search once the query has its vector (the tool embeds it first).
Result<std::string> search_layered(const nlohmann::json& arguments, const session_tools::Caller& caller,
                                   const std::vector<float>& query_vector, int64_t project_id,
                                   const std::string& project);
// With a query vector, each row comes with its similarity instead of its vector.
Result<std::vector<VisibleRow>> memory_visible_rows(const MemoryView& view, int64_t project_id, bool include_system,
                                                    const std::vector<float>* query_vector = nullptr);

// Upkeep before reads and after plain writes; never fails, problems are logged.
void memory_layers_label_new();
void memory_layers_sync_mirrors(int64_t project_id, int64_t user_project_id);

// Puts the handler into the tool server's slot.
void install();

namespace detail {
// Tests: forget the mirror throttle and the once-only ltm import.
void reset();
}  // namespace detail

// Shared by the action files.
namespace internal {
Result<std::string> action_add(const nlohmann::json& arguments, const session_tools::Caller& caller,
                               const ReaderClass& reader, int64_t project_id, const std::string& project_name);
Result<std::string> action_get(const nlohmann::json& arguments, const session_tools::Caller& caller);
Result<std::string> action_list(const nlohmann::json& arguments, const session_tools::Caller& caller,
                                int64_t project_id, const std::string& project_name);
Result<std::string> action_search(const nlohmann::json& arguments, const session_tools::Caller& caller,
                                  int64_t project_id, const std::string& project_name);
std::optional<std::string> trimmed(const nlohmann::json& arguments, std::string_view key);
// The memory table in use: cs_project_memory while the central stream is on (after its backfill), else project_memory.
std::string memory_table();
// A project's name in the id space of that table, else the fallback.
std::string project_name(int64_t project_id, const std::string& fallback);
std::string reader_text(const ReaderClass& reader);
}  // namespace internal

}  // namespace brek::memory_tool
