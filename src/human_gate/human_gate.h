#pragma once
// Asking the user through the application's human gate: an agent that cannot
// go on without a person asks (await_human), says it goes on (resume_gate),
// or reads the gate's state (gate_status). An engineer under a Manager asks
// its Manager instead; the application's gate never sees it.

#include "base/error.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace brek::human_gate {

Result<std::string> tool_await_human(const nlohmann::json& arguments, const session_tools::Caller& caller);
Result<std::string> tool_resume_gate(const nlohmann::json& arguments);
Result<std::string> tool_gate_status();

}  // namespace brek::human_gate
