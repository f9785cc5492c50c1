#pragma once
// The handover tool: a Manager's audit of what its project's memory records
// over a period (check), the successor's starting brief (brief), the user's
// turns of the period that nobody wrote down (digest), and a Manager's
// verdict on one of them (label), which trains the flagging of turns. The
// audit, brief, digest and labels themselves are the handover check's and the
// capture flagger's; this is the tool around them.

#include "base/error.h"
#include "base/hook.h"
#include "session_tools/session_tools.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace brek::handover_tool {

// The start of the period: above 10000 a Unix time, above 0 hours before
// now, anything else (absent, not a number, 0 or less) 24 hours before now.
double period_start(const nlohmann::json& arguments, double now);

Result<std::string> tool_handover(const nlohmann::json& arguments, const session_tools::Caller& caller);

// Brings new memory rows up to date with their layers before the audit reads
// them; filled by the memory tool's module (nothing to do until then).
extern Hook<void()> LABEL_NEW;

// Puts the handler into the tool server's slot.
void install();

}  // namespace brek::handover_tool
