#include "mcp_handler/proven_caller.h"

namespace brek::mcp_handler {

session_tools::Caller proven_caller(const CallContext& call) {
    session_tools::Caller c;
    if (call.proven() && call.caller_id() && *call.caller_id() >= 1) c.session_id = call.caller_id();
    if (!call.proven() && call.relayed()) c.origin_machine = std::string(call.origin_machine());
    return c;
}

}  // namespace brek::mcp_handler
