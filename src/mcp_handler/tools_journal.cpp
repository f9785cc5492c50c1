// The journal tool's door in the tool table (its catalogue entry stands with
// the memory tools'); the memory layer installs the handler where it is linked.

#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

Hook<ToolHandler> JOURNAL_TOOL;

void add_journal_tools(ToolTable& table) {
    table.handler({"brek_journal", "journal"}, installed_handler(JOURNAL_TOOL, "journal: the journal is not part of this program"));
}

}  // namespace brek::mcp_handler
