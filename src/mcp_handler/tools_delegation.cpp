// Handing work to new sessions: delegate. The caller is the session the tool
// server proved, or the fleet peer that relayed the call.

#include "delegation/delegation.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "session_tools/machines.h"

#include <utility>

namespace brek::mcp_handler {

using json = nlohmann::json;

void add_delegation_tools(ToolTable& table) {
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
