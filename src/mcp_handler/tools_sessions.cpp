// The agent session tools in the tool table: starting, resuming, finding,
// naming, messaging, interrupting, closing and controlling sessions, the
// fleet's load and projects, and the two answers for fleet peers. The work is
// done in session_tools; this file maps each call's context to the caller the
// tools act for. Their catalogue entries are the lifecycle and user groups'.

#include "mcp_handler/catalogue.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "session_tools/close.h"
#include "session_tools/control.h"
#include "session_tools/directory.h"
#include "session_tools/machines.h"
#include "session_tools/messaging.h"
#include "session_tools/resume.h"
#include "session_tools/start.h"

#include <utility>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using session_tools::Caller;

template <class F>
ToolHandler with_caller(F f) {
    return [f](const CallContext& call, const json& arguments) { return f(arguments, proven_caller(call)); };
}

template <class F>
ToolHandler plain(F f) {
    return [f](const CallContext&, const json& arguments) { return f(arguments); };
}

}  // namespace

void add_session_tools(ToolTable& table) {
    table.handler({"brek_converse", "converse"}, with_caller(session_tools::tool_converse));
    table.handler({"brek_start_agent_session", "start_agent_session"},
                  [](const CallContext& call, const json& arguments) -> Result<std::string> {
                      return session_tools::tool_start_agent_session(arguments, proven_caller(call));
                  });
    table.handler({"brek_resume_session", "resume_session"}, with_caller(session_tools::tool_resume_session));
    table.handler({"brek_search_sessions", "search_sessions"}, plain(session_tools::tool_search_sessions));
    table.handler({"brek_close_session", "close_session"}, with_caller(session_tools::close_session_by_id));
    table.handler({"brek_interrupt_session", "interrupt_session"}, with_caller(session_tools::tool_interrupt_session));
    table.handler({"brek_session_control", "session_control", "brek_control", "control"},
                  with_caller(session_tools::tool_session_control));
    table.handler({"brek_session_name", "session_name"}, with_caller(session_tools::tool_session_name));
    table.handler({"brek_search_projects", "search_projects"}, plain(session_tools::tool_search_projects));
    table.handler({"brek_machine_status", "machine_status"}, plain(session_tools::tool_machine_status));
    table.handler({"relay_target"}, with_caller(session_tools::tool_relay_target));
    table.handler({"transcript_page"}, with_caller(session_tools::tool_transcript_page));
}

}  // namespace brek::mcp_handler
