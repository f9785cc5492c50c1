#pragma once
// The caller the session tools act for, from a call's context: the session
// only when a front door proved the calling process (a from_session_id merely
// written into the arguments names nobody), and a relaying machine only for a
// call that did not come through a front door (the hub relay hands those in;
// an agent cannot make itself one).

#include "mcp_handler/tools.h"
#include "session_tools/session_tools.h"

namespace brek::mcp_handler {

session_tools::Caller proven_caller(const CallContext& call);

}  // namespace brek::mcp_handler
