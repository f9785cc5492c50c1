// The research cache's doors in the tool table (the catalogue entry stands
// with the knowledge tools'). The cache lives in the memory layer above the
// tool server, which installs the handler where it is linked; without it the
// call is refused. The retired on-device investigator keeps its names only to
// say so.

#include "mcp_handler/recall_notes.h"
#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

Hook<ToolHandler> RESEARCH_TOOL;
Hook<RecallLedger> RECALL_LEDGER;

void note_search(std::optional<int64_t> session, std::string_view store, const std::vector<int64_t>& ids,
                 std::optional<float> top_score) {
    if (auto ledger = RECALL_LEDGER.get(); ledger && ledger->note_search)
        ledger->note_search(session, store, ids, top_score);
}

void note_agent_open(std::optional<int64_t> session, std::string_view store, int64_t id) {
    if (auto ledger = RECALL_LEDGER.get(); ledger && ledger->note_agent_open) ledger->note_agent_open(session, store, id);
}

void add_research_tools(ToolTable& table) {
    table.handler({"brek_research", "research"},
                  installed_handler(RESEARCH_TOOL, "research: the research cache is not part of this program"));
    table.handler({"brek_local_research", "local_research"}, [](const CallContext&, const nlohmann::json&) -> Result<std::string> {
        return fail("local_research is disabled: the on-device language model behind it was removed. Use research "
                    "(search, get) for past findings and code_search for code.");
    });
}

}  // namespace brek::mcp_handler
