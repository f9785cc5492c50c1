// session_history (its catalogue entry sits with the messaging tools).

#include "mcp_handler/tools.h"
#include "session_history/session_history.h"

namespace brek::mcp_handler {

void add_history_tools(ToolTable& table) {
    table.handler({"brek_session_history", "session_history"},
                  [](const CallContext&, const nlohmann::json& a) { return session_history::tool_session_history(a); });
}

}  // namespace brek::mcp_handler
