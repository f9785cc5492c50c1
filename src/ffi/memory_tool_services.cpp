#include "ffi/memory_tool_services.h"

#include "handover_tool/handover_tool.h"
#include "mcp_handler/recall_notes.h"
#include "memory_tool/memory_tool.h"
#include "recall_hints/recall_hints.h"
#include "replace_hints/replace_hints.h"
#include "topic_tags/topic_tags.h"

#include <cmath>

namespace brek::ffi {

void install_memory_tool_services() {
    memory_tool::install();
    // What agents search and open goes to the recall ledger; new rows are
    // answered with the older rows they may replace and read with their topics.
    memory_tool::recall_services().set(memory_tool::RecallServices{
        [](std::optional<int64_t> session, int store, const std::vector<int64_t>& ids, float top) {
            recall_hints::note_search(session, recall_hints::Store(store), std::isfinite(top), ids, top);
        },
        [](std::optional<int64_t> session, int store, int64_t id) {
            recall_hints::note_agent_open(session, recall_hints::Store(store), id);
        },
        [](sql::Connection& conn, const std::string& table, int64_t id, const std::vector<int64_t>& projects,
           int64_t project, double now) -> std::string {
            auto found = replace_hints::suggest_into(conn, table, id, projects, now);
            return found ? replace_hints::render(id, project, *found, conn) : std::string();
        },
        [](sql::Connection& conn, const std::string& table) { return topic_tags::row_topics(conn, table); }});
    mcp_handler::RECALL_LEDGER.set(mcp_handler::RecallLedger{
        [](std::optional<int64_t> session, std::string_view store, const std::vector<int64_t>& ids,
           std::optional<float> top) {
            if (auto s = recall_hints::parse_store(store))
                recall_hints::note_search(session, *s, top.has_value(), ids, top.value_or(0.0f));
        },
        [](std::optional<int64_t> session, std::string_view store, int64_t id) {
            if (auto s = recall_hints::parse_store(store)) recall_hints::note_agent_open(session, *s, id);
        }});
    // A Manager's handover check first gives the project's new memory rows their layers.
    handover_tool::LABEL_NEW.set([] { memory_tool::memory_layers_label_new(); });
}

}  // namespace brek::ffi
