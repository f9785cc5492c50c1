// The voice tool (its catalogue entry sits with the user tools). The caller is
// the proven session; an owner reference counts only on a call the fleet
// carried here, never one a local process stamped or wrote itself.

#include "mcp_handler/tools.h"
#include "voice_tool/voice_tool.h"

namespace brek::mcp_handler {

void add_voice_tools(ToolTable& table) {
    table.handler({"brek_voice", "voice"}, [](const CallContext& call, const nlohmann::json& arguments) {
        voice_tool::VoiceCaller caller;
        caller.proven = call.proven();
        if (call.proven() && call.caller_id() && *call.caller_id() >= 1) caller.session_id = call.caller_id();
        if (!call.proven() && call.relayed()) {
            caller.origin_machine = std::string(call.origin_machine());
            caller.owner_ref = voice_tool::carried_owner_ref();
        }
        return voice_tool::tool_voice(caller, arguments);
    });
}

}  // namespace brek::mcp_handler
